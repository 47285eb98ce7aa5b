#!/usr/bin/env bash
# The installed provider, found the way desktop programs find it: install the
# build into a temporary prefix (and into a second one at the same time, from
# one build, which the installs leave untouched), then, as an unprivileged user whose p11-kit
# configuration holds only the installed module file, p11-kit lists the module
# and pkcs11-tool through p11-kit-proxy.so lists the emulated device. With
# p11-kit's own prefix the module file goes into the folder p11-kit reads.
# Every install runs under umask 077, as a careful administrator's might: what
# it makes is readable by every user all the same, and the manager's folder
# links the installed module instead of holding a second copy. Every tree holds
# what a Debian package needs besides: the man pages, each component's
# copyright file and the icon in the hicolor sizes; the provider's and the
# manager's components installed alone leave the emulator out.
# Needs BUILD_DIR, MODULE_DIR (the module folder below the prefix),
# P11KIT_PROXY, VERSION and LICENSE (the project's LICENSE file), besides what
# common.sh needs.
source "$(dirname "$0")/common.sh"
: "${BUILD_DIR:?}" "${MODULE_DIR:?}" "${P11KIT_PROXY:?}" "${VERSION:?}"

work=$PWD
prefix=$work/prefix
user_home=$work/home
test_user=
cleanup_user() {
    if [ -n "$test_user" ]; then userdel "$test_user" 2>/dev/null || true; fi
}
trap cleanup_user EXIT

# The modes of an installed tree (its prefix; the module file where it is not
# below the prefix/share): data 0644 and folders 0755 whatever the umask, and
# the manager's folder links the installed module.
check_modes() {
    local tree=$1 module_file=${2:-$1/share/p11-kit/modules/zerv.module}
    local desktop=$tree/share/applications/zerv-manager.desktop
    [ "$(stat -c %a "$module_file")" = 644 ] || fail "the module file is mode $(stat -c %a "$module_file"), not 644"
    [ "$(stat -c %a "$desktop")" = 644 ] || fail "the desktop entry is mode $(stat -c %a "$desktop"), not 644"
    [ "$(stat -c %a "$(dirname "$module_file")")" = 755 ] || fail "the module file's folder is not mode 755"
    # Shared libraries are 0644, as Debian installs them.
    [ "$(stat -c %a "$tree/$MODULE_DIR/libzerv.so")" = 644 ] || fail "the module is not mode 644"
    local beside=$tree/lib/zerv-manager/libzerv.so
    [ -L "$beside" ] || fail "the manager's folder holds a copy of the provider, not a link to the module"
    [ "$(readlink -f "$beside")" = "$(readlink -f "$tree/$MODULE_DIR/libzerv.so")" ] ||
        fail "the manager's folder links $(readlink "$beside"), not the installed module"
    case $(readlink "$beside") in /*) fail "the manager's link is absolute: $(readlink "$beside")" ;; esac
}

# The sizes of the hicolor theme a desktop asks for an application's icon in.
icon_sizes="16 22 24 32 48 64 128 256"

# The width and height of a PNG file, from its header ("W H"); empty when it is no PNG.
png_size() {
    [ "$(od -An -tx1 -N8 "$1" | tr -d ' \n')" = 89504e470d0a1a0a ] || return 0
    od -An -tu1 -j16 -N8 "$1" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4, $5 * 16777216 + $6 * 65536 + $7 * 256 + $8 }'
}

# The manager's files for a package in an installed tree: its man page, the
# icon the desktop entry names in every size and as SVG (drawn as the PNGs
# are), the copyright files, and the licence text the about box shows, in the
# resources folder: the project's licence, then its libraries.
check_manager_package_files() {
    local tree=$1 icons=$1/share/icons/hicolor
    check_man_page "$tree" zerv-manager
    grep -qx "Icon=zerv-manager" "$tree/share/applications/zerv-manager.desktop" ||
        fail "the desktop entry does not name the icon zerv-manager"
    local size png
    for size in $icon_sizes; do
        png=$icons/${size}x$size/apps/zerv-manager.png
        [ -f "$png" ] || fail "not installed: $png"
        [ "$(png_size "$png")" = "$size $size" ] || fail "$png is not a $size by $size PNG: $(png_size "$png")"
        [ "$(stat -c %a "$png")" = 644 ] || fail "$png is mode $(stat -c %a "$png"), not 644"
    done
    local svg=$icons/scalable/apps/zerv-manager.svg
    [ -f "$svg" ] || fail "not installed: $svg"
    rsvg-convert -w 256 -h 256 -o "$work/icon-from-svg.png" "$svg" || fail "$svg does not render"
    # Only the anti-aliased edges may differ: fewer than 1% of the pixels.
    local differing
    differing=$(compare -metric AE -fuzz 25% "$work/icon-from-svg.png" "$icons/256x256/apps/zerv-manager.png" null: 2>&1) || true
    [[ "$differing" =~ ^[0-9]+$ ]] && [ "$differing" -lt 655 ] ||
        fail "the SVG icon does not draw the PNG icons' shape ($differing of 65536 pixels differ)"
    check_copyright "$tree" zerv-provider
    check_copyright "$tree" zerv-manager
    # The provider's configuration file, explained beside the provider.
    check_man_page "$tree" zervconfig.json 5
    local about=$tree/share/zerv-manager/Copyright.txt
    [ "$(stat -c %a "$about")" = 644 ] || fail "$about is not mode 644"
    cmp -s <(sed -n "3,$(($(wc -l < "$LICENSE") + 2))p" "$about") "$LICENSE" ||
        fail "the about box's licence text is not the project's licence"
    grep -q "^- libp11: " "$about" || fail "the about box's licence text lists no libraries"
}

# A man page of this version (a program's, section 1, unless another section
# is given), readable by every user.
check_man_page() {
    local section=${3:-1}
    local page=$1/share/man/man$section/$2.$section
    [ -f "$page" ] || fail "not installed: $page"
    [ "$(stat -c %a "$page")" = 644 ] || fail "$page is mode $(stat -c %a "$page"), not 644"
    grep -q "^\.TH ${2^^} $section .*\"Zerv $VERSION\"" "$page" ||
        fail "$page is not the section $section page of $2 $VERSION"
}

# A component's copyright file, in the machine-readable format (the manager's
# install test reads it through Debian's own parser).
check_copyright() {
    local copyright=$1/share/doc/$2/copyright
    [ -f "$copyright" ] || fail "not installed: $copyright"
    [ "$(stat -c %a "$copyright")" = 644 ] || fail "$copyright is mode $(stat -c %a "$copyright"), not 644"
    head -n 1 "$copyright" | grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ||
        fail "$copyright does not begin by naming its format"
}

step "install into $prefix and $prefix-2 at once"
marker=$work/before-install
touch "$marker"  # file times in nanoseconds: anything the installs write is newer
(umask 077; cmake --install "$BUILD_DIR" --prefix "$prefix" > install.txt 2>&1) &
first=$!
(umask 077; cmake --install "$BUILD_DIR" --prefix "$prefix-2" > install-again.txt 2>&1) &
second=$!
wait "$first" || { cat install.txt; fail "cmake --install failed"; }
wait "$second" || { cat install-again.txt; fail "the second cmake --install failed"; }
for tree in "$prefix" "$prefix-2"; do
    installed=$tree/$MODULE_DIR/libzerv.so
    module_file=$tree/share/p11-kit/modules/zerv.module
    for f in "$installed" "$module_file" "$tree/lib/udev/rules.d/70-zerv.rules" "$tree/bin/zerv-device-emulator"; do
        [ -f "$f" ] || fail "not installed: $f"
    done
    [ "$(cat "$module_file" | grep -c '^module:')" = 1 ] || fail "the module file is not whole"
    grep -qx "module: $installed" "$module_file" || fail "the module file does not name $installed"
    check_modes "$tree"
    check_manager_package_files "$tree"
    check_man_page "$tree" zerv-device-emulator
done
installed=$prefix/$MODULE_DIR/libzerv.so
module_file=$prefix/share/p11-kit/modules/zerv.module
changed=$(find "$BUILD_DIR/hsm-lib" -maxdepth 1 -type f -newer "$marker")
[ -z "$changed" ] || fail "the install wrote into the build tree: $changed"
ls "$prefix/share/p11-kit/modules" | grep -qv '^zerv.module$' && fail "the install left a stray file beside the module file"
# Outside p11-kit's prefix the install says where the file went and how p11-kit finds it.
configs=$(pkg-config --variable=p11_module_configs p11-kit-1)
grep -q "p11-kit reads module files only from $configs" install.txt ||
    { cat install.txt; fail "the install does not say how p11-kit finds the module file"; }

step "install with p11-kit's prefix (into a staging folder)"
p11kit_prefix=$(pkg-config --variable=prefix p11-kit-1)
(umask 077; DESTDIR=$work/stage cmake --install "$BUILD_DIR" --prefix "$p11kit_prefix" > install-stage.txt 2>&1) ||
    { cat install-stage.txt; fail "cmake --install with DESTDIR failed"; }
check_modes "$work/stage$p11kit_prefix" "$work/stage$configs/zerv.module"
check_manager_package_files "$work/stage$p11kit_prefix"
# The manifest names what was installed by its installed path, as a package
# lists it: never the staging folder, and each entry is there below it.
manifest=$BUILD_DIR/install_manifest.txt
grep -q "$work/stage" "$manifest" && fail "the manifest names staging paths: $(grep "$work/stage" "$manifest")"
for entry in "$configs/zerv.module" "$p11kit_prefix/share/applications/zerv-manager.desktop" \
    "$p11kit_prefix/lib/zerv-manager/libzerv.so" "$p11kit_prefix/$MODULE_DIR/libzerv.so" \
    "$p11kit_prefix/share/doc/zerv-manager/copyright" "$p11kit_prefix/share/man/man1/zerv-manager.1" \
    "$p11kit_prefix/share/icons/hicolor/scalable/apps/zerv-manager.svg"; do
    grep -qx "$entry" "$manifest" || fail "the manifest does not name $entry"
done
while read -r entry; do
    [ -e "$work/stage$entry" ] || [ -L "$work/stage$entry" ] || fail "the manifest names $entry, which is not installed"
done < "$manifest"
staged=$work/stage$configs/zerv.module
[ -f "$staged" ] || { cat install-stage.txt; fail "the module file is not in p11-kit's folder $configs"; }
# In p11-kit's module folder the module is named by its file name alone, which
# p11-kit finds there for each architecture: one module file for all of them.
module_path=$(pkg-config --variable=p11_module_path p11-kit-1)
if [ "$p11kit_prefix/$MODULE_DIR" = "$module_path" ]; then
    [ "$(grep '^module:' "$staged")" = "module: libzerv.so" ] ||
        fail "the staged module file does not name the module by its file name: $(grep '^module:' "$staged")"
else
    grep -qx "module: $p11kit_prefix/$MODULE_DIR/libzerv.so" "$staged" ||
        fail "the staged module file does not name $p11kit_prefix/$MODULE_DIR/libzerv.so"
fi
grep -q "p11-kit reads module files only" install-stage.txt && fail "the install into p11-kit's prefix asks for a link"
[ "$("$prefix/bin/zerv-device-emulator" --version)" = "zerv-device-emulator $VERSION" ] ||
    fail "the installed emulator does not report version $VERSION"

step "install the provider and the manager alone, then the emulator alone"
split=$work/split
for component in zerv-provider zerv-manager; do
    (umask 077; cmake --install "$BUILD_DIR" --component "$component" --prefix "$split" > "install-$component.txt" 2>&1) ||
        { cat "install-$component.txt"; fail "cmake --install --component $component failed"; }
done
for f in "$split/$MODULE_DIR/libzerv.so" "$split/share/p11-kit/modules/zerv.module" "$split/lib/udev/rules.d/70-zerv.rules" \
    "$split/bin/zerv-manager" "$split/lib/zerv-manager/Zerv_Manager"; do
    [ -f "$f" ] || fail "not installed by the provider's and the manager's components: $f"
done
check_modes "$split"
check_manager_package_files "$split"
# Nothing of the emulator: neither the program, its man page nor a shim.
left=$(cd "$split" && find . -name '*emulator*')
[ -z "$left" ] || fail "the provider's and the manager's components install the emulator's files: $left"
emulator_only=$work/emulator-only
(umask 077; cmake --install "$BUILD_DIR" --component zerv-device-emulator --prefix "$emulator_only" > install-emulator.txt 2>&1) ||
    { cat install-emulator.txt; fail "cmake --install --component zerv-device-emulator failed"; }
installed_files=$(cd "$emulator_only" && find . ! -type d | sort | tr '\n' ' ')
[ "$installed_files" = "./bin/zerv-device-emulator ./share/doc/zerv-device-emulator/copyright ./share/man/man1/zerv-device-emulator.1 " ] ||
    fail "the emulator's component installs $installed_files"
check_man_page "$emulator_only" zerv-device-emulator
check_copyright "$emulator_only" zerv-device-emulator
[ "$("$emulator_only/bin/zerv-device-emulator" --version)" = "zerv-device-emulator $VERSION" ] ||
    fail "the emulator installed alone does not report version $VERSION"

# Label the token through the build's provider, to find it again through the proxy.
prepare_token

# p11-kit ignores the user's configuration when run as root: as root, run as a
# throwaway system user; otherwise as ourselves, with the same private HOME.
mkdir -p "$user_home/.config/pkcs11/modules" "$user_home/.zerv"
ln -s "$module_file" "$user_home/.config/pkcs11/modules/zerv.module"
cp pki/ca.pem "$user_home/.zerv/ca.pem"
# The provider's configuration in its per-user place, with an absolute bundle path.
sed "s|\"cacertbundle\": \"[^\"]*\"|\"cacertbundle\": \"$user_home/.zerv/ca.pem\"|; s|$work/provider.log|$user_home/provider.log|" \
    zervconfig.json > "$user_home/.zerv/zervconfig.json"
as_user=()
if [ "$(id -u)" = 0 ]; then
    test_user=zerv-p11kit-$$
    useradd --system --no-create-home --home-dir "$user_home" --shell /usr/sbin/nologin "$test_user"
    chown -R "$test_user:" "$user_home"
    chmod 755 "$work"
    as_user=(setpriv --reuid="$test_user" --regid="$test_user" --clear-groups --)
fi
run_as_user() { (cd "$user_home" && env HOME="$user_home" "${as_user[@]}" "$@"); }

step "p11-kit list-modules"
run_as_user p11-kit list-modules > modules.txt 2>&1 || { cat modules.txt; fail "p11-kit list-modules failed"; }
# One block per module: "name: path", then indented lines.
awk '/^[^ ]/{m = ($1 == "zerv:")} m' modules.txt | tee zerv-module.txt
grep -qx "zerv: $installed" zerv-module.txt || fail "p11-kit does not list the installed module"
grep -q "library-manufacturer: Ostrane" zerv-module.txt || fail "p11-kit did not load the module"
grep -q "library-version: $VERSION" zerv-module.txt || fail "p11-kit shows no library version $VERSION"
grep -q "token: $TOKEN_LABEL" zerv-module.txt || fail "p11-kit lists no token $TOKEN_LABEL"

step "pkcs11-tool through p11-kit-proxy"
run_as_user pkcs11-tool --module "$P11KIT_PROXY" -L > slots.txt 2>&1 || { cat slots.txt; fail "pkcs11-tool -L failed"; }
cat slots.txt
grep -A12 "token label *: $TOKEN_LABEL" slots.txt > zerv-slot.txt || fail "the proxy lists no token $TOKEN_LABEL"
grep -q "token manufacturer *: Ostrane" zerv-slot.txt || fail "the token is not the emulated device"
grep -q "serial num *: 0A1B2C3D4E5F" zerv-slot.txt || fail "the token's serial number is not the device's"
echo "p11-kit install: all passed"
