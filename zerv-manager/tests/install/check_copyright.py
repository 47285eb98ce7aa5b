#!/usr/bin/python3
"""Reads an installed copyright file as Debian's own parser of the
machine-readable copyright format does (python3-debian, strict), and checks
that it licenses every file under a licence whose terms it holds or names in
/usr/share/common-licenses, and that the project's licence is LICENSE's text.

    check_copyright.py COPYRIGHT LICENSE

Prints what is wrong and exits 1; exits 0 silently when all holds.
"""
import os
import sys

from debian.copyright import Copyright

COMMON = "/usr/share/common-licenses"


def main(path, licence_path):
    problems = []
    with open(path, encoding="utf-8") as f:
        copyright = Copyright(f, strict=True)
    if not copyright.header.upstream_name:
        problems.append("the header names no upstream")
    standalone = {p.license.synopsis: p.license.text for p in copyright.all_license_paragraphs()}
    files = list(copyright.all_files_paragraphs())
    if not any("*" in p.files for p in files):
        problems.append("no Files paragraph covers every file (Files: *)")
    for paragraph in files:
        if not paragraph.copyright:
            problems.append(f"{paragraph.files}: no Copyright field")
        licence = paragraph.license
        text = licence.text or standalone.get(licence.synopsis, "")
        common = os.path.join(COMMON, licence.synopsis)
        if not text and not os.path.exists(common):
            problems.append(f"{paragraph.files}: licence {licence.synopsis} neither stated nor in {COMMON}")
    # The project's licence: the terms of LICENSE, after its copyright notice.
    with open(licence_path, encoding="utf-8") as f:
        terms = f.read().split("\n\n", 1)[1].strip()
    if "BSD-2-Clause" not in standalone:
        problems.append("no BSD-2-Clause licence paragraph")
    elif standalone["BSD-2-Clause"].strip() != terms:
        problems.append("the BSD-2-Clause text is not LICENSE's")
    # Every licence of a library named is one Debian keeps, by its path.
    text = open(path, encoding="utf-8").read()
    for name, file in (("Lesser General Public License", "LGPL-2.1"), ("Apache License", "Apache-2.0")):
        if name in text and os.path.join(COMMON, file) not in text:
            problems.append(f"names the {name} without {COMMON}/{file}")
    for problem in problems:
        print(f"{path}: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
