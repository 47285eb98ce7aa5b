// The manager as `cmake --install` lays it out, in a prefix of its own: the
// files where the desktop looks for them, and the installed launcher starting
// the installed program, which lists an emulated device. And the install
// components as a packager stages them, one DESTDIR each: packages that
// install side by side.

#include "emulator_process.h"
#include "test_world.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using zerv_test::ReadFile;
using zerv_test::ShellQuoted;

namespace {

namespace fs = std::filesystem;

// Installs one component of the build under `prefix`, into `destdir` when
// it is not empty; false, with the install's output on standard error, when
// the install fails.
bool InstallComponent(const std::string& component, const fs::path& prefix, const fs::path& destdir = {})
{
    std::string log = zerv_test::MakeTempDir("zerv-install-log-") + "/install.log";
    std::string command = (destdir.empty() ? "" : "DESTDIR=" + ShellQuoted(destdir.string()) + " ") +
                          ShellQuoted(ZERV_CMAKE) + " --install " + ShellQuoted(ZERV_BUILD_DIR) + " --component " +
                          component + " --prefix " + ShellQuoted(prefix.string()) + " >" + ShellQuoted(log) + " 2>&1";
    bool installed = std::system(command.c_str()) == 0;
    if (!installed)
        std::fprintf(stderr, "%s\n", ReadFile(log).c_str());
    fs::remove_all(fs::path(log).parent_path());
    return installed;
}

// The prefix is installed once for all tests of this program, the provider's
// and the manager's parts (the manager's folder links the provider's module;
// nothing the install writes into the build tree is touched).
class InstalledManager : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_prefix = zerv_test::MakeTempDir("zerv-install-");
        s_installed = InstallComponent("zerv-provider", s_prefix) && InstallComponent("zerv-manager", s_prefix);
    }
    static void TearDownTestSuite() { fs::remove_all(s_prefix); }
    void SetUp() override { ASSERT_TRUE(s_installed) << "cmake --install failed"; }

    static fs::path s_prefix;
    static bool s_installed;
};

fs::path InstalledManager::s_prefix;
bool InstalledManager::s_installed = false;

// The class of the manager's window under X (WM_CLASS's second part, which
// docks match StartupWMClass against): the toolkit gives each window the
// application's name, which the manager sets before it makes its window.
const std::string kWindowClass = "Ostrane Device Manager";

bool Executable(const fs::path& path) { return access(path.c_str(), X_OK) == 0 && fs::is_regular_file(path); }

// What a run of the installed program needs: an emulated device over USB HID
// (a firmware of which no newer one is announced, so no notice waits for an
// answer), a work folder of the test's own, and in it HOME with the
// program's data folder; `out` is the file the program's output goes to.
struct ProgramRun {
    explicit ProgramRun(const std::string& serial) : device(Options(serial)), work(zerv_test::PrepareWorkDir())
    {
        zerv_test::UseHidEmulators({&device});
        home = fs::path(work) / "home";
        data = home / ".Ostrane Device Manager";
        fs::create_directories(data);
        out = work + "/out.txt";
    }
    ~ProgramRun()
    {
        if (chdir("/") == 0 && !::testing::Test::HasFailure())
            fs::remove_all(work);
    }
    static zerv_test::EmulatorOptions Options(const std::string& serial)
    {
        zerv_test::EmulatorOptions options;
        options.serial = serial;
        options.firmware = "1.16";
        return options;
    }

    zerv_test::EmulatorProcess device;
    std::string work;
    fs::path home, data;
    std::string out;
};

TEST_F(InstalledManager, FilesLieWhereTheDesktopAndTheProgramLookForThem)
{
    const fs::path resources = s_prefix / "share/zerv-manager";
    const std::pair<const char*, bool> files[] = {
        {"lib/zerv-manager/Zerv_Manager", true},
        {"lib/zerv-manager/libzerv.so", false},
        {"share/zerv-manager/logo.png", false},
        {"share/zerv-manager/sync.png", false},
        {"share/zerv-manager/cogs.png", false},
        {"share/zerv-manager/hsmtool.png", false},
        {"share/zerv-manager/Copyright.txt", false},
        {"bin/zerv-manager", true},
        {"share/icons/hicolor/48x48/apps/zerv-manager.png", false},
        {"share/applications/zerv-manager.desktop", false},
    };
    for (const auto& [file, executable] : files) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(fs::is_regular_file(s_prefix / file));
        if (executable) {
            EXPECT_TRUE(Executable(s_prefix / file));
        }
    }
    EXPECT_EQ(ReadFile(s_prefix / "share/icons/hicolor/48x48/apps/zerv-manager.png"),
              ReadFile(resources / "hsmtool.png"))
        << "the desktop's icon is the window's";
    // The desktop entry: its keys, the launcher by its installed path.
    std::map<std::string, std::string> entry;
    std::istringstream lines(ReadFile(s_prefix / "share/applications/zerv-manager.desktop"));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "[Desktop Entry]");
    while (std::getline(lines, line)) {
        size_t equals = line.find('=');
        ASSERT_NE(equals, std::string::npos) << line;
        entry[line.substr(0, equals)] = line.substr(equals + 1);
    }
    std::string launcher = (s_prefix / "bin/zerv-manager").string();
    EXPECT_EQ(entry["Type"], "Application");
    EXPECT_EQ(entry["Name"], "Ostrane Device Manager");
    EXPECT_EQ(entry["Exec"], "\"" + launcher + "\"");
    EXPECT_EQ(entry["TryExec"], launcher);
    EXPECT_EQ(entry["Icon"], "zerv-manager");
    EXPECT_EQ(entry["Terminal"], "false");
    // The class of the window, as the running program shows it (below).
    EXPECT_EQ(entry["StartupWMClass"], kWindowClass);
}

TEST_F(InstalledManager, TheLauncherStartsTheInstalledProgramWhichListsTheDevice)
{
    ProgramRun run("1A57A11ED042");
    const fs::path& data = run.data;
    // A settings file cut short: the program moves it aside and starts.
    const std::string truncated = "{\"updatechk\":false,\"mine\":";
    std::ofstream(data / "zerv_manager.json") << truncated;
    // Started through a link, as a desktop or a user's own bin folder would.
    fs::create_symlink(s_prefix / "bin/zerv-manager", fs::path(run.work) / "manager");
    std::string command = "HOME=" + ShellQuoted(run.home.string()) +
                          " LD_PRELOAD=" + ShellQuoted(zerv_test::ShimPath() + ":" + ZERV_WINDOW_PROBE) +
                          " timeout 60 " + ShellQuoted(run.work + "/manager") + " >" + ShellQuoted(run.out) + " 2>&1";
    int status = std::system(command.c_str());
    std::string output = ReadFile(run.out);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("choice: 1A57A11ED042\n"), std::string::npos) << output;
    size_t page = output.find("page: ");
    ASSERT_NE(page, std::string::npos) << output;
    EXPECT_NE(output.find("1A57A11ED042", page), std::string::npos) << "the page shows the device: " << output;
    EXPECT_EQ(output.find("Failed to load"), std::string::npos) << output;
    // The desktop entry's StartupWMClass names the class X holds for the window.
    size_t wmclass = output.find("wmclass: ");
    ASSERT_NE(wmclass, std::string::npos) << output;
    std::string names = output.substr(wmclass + 9, output.find('\n', wmclass) - wmclass - 9);
    EXPECT_EQ(names.substr(names.find('.') + 1), kWindowClass) << "WM_CLASS " << names;
    EXPECT_NE(output.find("icon: 48x48\n"), std::string::npos)
        << "the installed program finds its pictures in its resources folder: " << output;
    EXPECT_EQ(ReadFile(data / "zerv_manager.json.bad"), truncated);
    EXPECT_NE(output.find("box: The settings file " + (data / "zerv_manager.json").string() +
                          " could not be used. It was moved to " + (data / "zerv_manager.json.bad").string() +
                          "; the program goes on with its default settings.\n"),
              std::string::npos)
        << "the user is told once: " << output;
    bool started = false;
    for (const auto& file : fs::directory_iterator(data))
        if (file.path().extension() == ".log")
            started = ReadFile(file.path()).find("starting...") != std::string::npos;
    EXPECT_TRUE(started) << "the start is in the log";
    EXPECT_FALSE(run.device.traceLines().empty()) << "the installed provider spoke to the device\n"
                                                  << ReadFile(run.work + "/zerv.log");
}

// The data folder (the log's and the settings' home) on a file system that is
// full: the program starts, lists the device and ends as a user's close
// ends it; standard error says once that the log stopped. A small tmpfs in a
// mount namespace of the test's own is the full disk.
TEST_F(InstalledManager, AFullDiskStopsTheLogAndNothingElse)
{
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no mount namespace can be made here";
    ProgramRun run("1A57A11ED043");
    // Inside the namespace: the folder becomes a 64 KiB tmpfs holding the
    // settings (no update check) and a file that takes the rest of it.
    // (The paths travel as variables: the script itself is single-quoted.)
    std::string inside =
        "mount -t tmpfs -o size=64k,mode=0700 zerv-full \"$DATA\" && "
        "printf %s \"{\\\"updatechk\\\":false}\" >\"$DATA/zerv_manager.json\" && "
        "{ dd if=/dev/zero of=\"$DATA/filler\" bs=4k >/dev/null 2>&1; true; } && "
        "exec env HOME=\"$HOME_DIR\" LD_PRELOAD=\"$PRELOAD\" timeout 60 \"$MANAGER\"";
    std::string command = "DATA=" + ShellQuoted(run.data.string()) + " HOME_DIR=" + ShellQuoted(run.home.string()) +
                          " PRELOAD=" + ShellQuoted(zerv_test::ShimPath() + ":" + ZERV_WINDOW_PROBE) +
                          " MANAGER=" + ShellQuoted((s_prefix / "bin/zerv-manager").string()) + " unshare -rm sh -c " +
                          ShellQuoted(inside) + " >" + ShellQuoted(run.out) + " 2>&1";
    int status = std::system(command.c_str());
    std::string output = ReadFile(run.out);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the program ended as a close ends it: " << output;
    EXPECT_NE(output.find("choice: 1A57A11ED043\n"), std::string::npos) << output;
    const std::string stopped = "Zerv_Manager: cannot write the log file ";
    size_t said = output.find(stopped);
    ASSERT_NE(said, std::string::npos) << output;
    EXPECT_NE(output.find(": No space left on device; the log stops here.\n", said), std::string::npos) << output;
    EXPECT_EQ(output.find(stopped, said + 1), std::string::npos) << "said once: " << output;
}

// The three install components staged as a packager stages them for one
// package each: the prefix /usr, each component into a DESTDIR of its own.
const char* const kComponents[] = {"zerv-provider", "zerv-manager", "zerv-device-emulator"};

class ComponentPackages : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_stage = zerv_test::MakeTempDir("zerv-packages-");
        s_installed = true;
        for (const char* component : kComponents)
            s_installed = InstallComponent(component, "/usr", s_stage / component) && s_installed;
    }
    static void TearDownTestSuite() { fs::remove_all(s_stage); }
    void SetUp() override { ASSERT_TRUE(s_installed) << "cmake --install of a component failed"; }

    // Every path a package holds that is not a folder, as it is installed.
    static std::set<fs::path> PackageFiles(const std::string& component)
    {
        std::set<fs::path> files;
        const fs::path root = s_stage / component;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (!entry.is_directory() || entry.is_symlink())
                files.insert("/" / entry.path().lexically_relative(root));
        return files;
    }

    static fs::path s_stage;
    static bool s_installed;
};

fs::path ComponentPackages::s_stage;
bool ComponentPackages::s_installed = false;

TEST_F(ComponentPackages, NoFileIsInTwoPackages)
{
    std::map<fs::path, std::string> owners;
    for (const std::string component : kComponents) {
        std::set<fs::path> files = PackageFiles(component);
        EXPECT_TRUE(files.count("/usr/share/doc/" + component + "/copyright")) << component;
        for (const fs::path& file : files) {
            auto [owner, fresh] = owners.emplace(file, component);
            EXPECT_TRUE(fresh) << file << " is in " << owner->second << " and in " << component;
        }
    }
}

// The manager's package carries no provider of its own: its provider path is a
// link to where the provider's package puts the module, and unpacked together
// (as installing both packages does) the manager loads that very module.
TEST_F(ComponentPackages, TheManagersProviderIsALinkToTheInstalledModule)
{
    const fs::path folder = "/usr/lib/zerv-manager";
    const fs::path link = s_stage / "zerv-manager" / folder.relative_path() / "libzerv.so";
    ASSERT_TRUE(fs::is_symlink(link)) << link;
    fs::path target = fs::read_symlink(link);
    fs::path module =
        fs::path(ZERV_MODULE_DIR).is_absolute() ? fs::path(ZERV_MODULE_DIR) : "/usr" / fs::path(ZERV_MODULE_DIR);
    module /= "libzerv.so";
    EXPECT_TRUE(target.is_relative()) << "the link holds wherever the tree is unpacked: " << target;
    EXPECT_EQ((folder / target).lexically_normal(), module);
    const fs::path provided = s_stage / "zerv-provider" / module.relative_path();
    ASSERT_TRUE(fs::is_regular_file(provided)) << "the provider's package holds the module at " << module;

    const fs::path root = s_stage / "unpacked";
    std::string unpack = "mkdir " + ShellQuoted(root.string());
    for (const char* component : {"zerv-provider", "zerv-manager"})
        unpack += " && cp -a " + ShellQuoted((s_stage / component).string() + "/.") + " " + ShellQuoted(root.string());
    ASSERT_EQ(std::system(unpack.c_str()), 0) << unpack;
    const fs::path unpackedLink = root / folder.relative_path() / "libzerv.so";
    EXPECT_TRUE(fs::equivalent(unpackedLink, root / module.relative_path()));
    EXPECT_EQ(ReadFile(unpackedLink), ReadFile(provided));
    fs::remove_all(root);
}

// The provider's package explains its configuration file (its manual page,
// section 5), and its p11-kit module file names the module as p11-kit finds
// it for every architecture: by its file name alone in p11-kit's module
// folder, by its full path anywhere else.
TEST_F(ComponentPackages, TheProvidersPackageExplainsItsConfigurationAndNamesItsModule)
{
    const fs::path provider = s_stage / "zerv-provider";
    const std::string page = ReadFile((provider / "usr/share/man/man5/zervconfig.json.5").string());
    EXPECT_NE(page.find("\n.TH ZERVCONFIG.JSON 5 \"\" \"Zerv " ZERV_VERSION "\""), std::string::npos)
        << "no section 5 page of this version: " << page.substr(0, 400);
    EXPECT_TRUE(PackageFiles("zerv-manager").count("/usr/share/man/man1/zerv-manager.1"));
    EXPECT_FALSE(PackageFiles("zerv-manager").count("/usr/share/man/man5/zervconfig.json.5"));

    const fs::path modules = std::string(ZERV_P11KIT_PREFIX) == "/usr" && std::string(ZERV_P11KIT_MODULE_CONFIGS) != ""
                                 ? fs::path(ZERV_P11KIT_MODULE_CONFIGS)
                                 : fs::path("/usr/share/p11-kit/modules");
    std::istringstream file(ReadFile((provider / modules.relative_path() / "zerv.module").string()));
    std::vector<std::string> named;
    for (std::string line; std::getline(file, line);)
        if (line.rfind("module:", 0) == 0)
            named.push_back(line);
    fs::path module =
        fs::path(ZERV_MODULE_DIR).is_absolute() ? fs::path(ZERV_MODULE_DIR) : "/usr" / fs::path(ZERV_MODULE_DIR);
    const bool inP11KitsFolder = module == fs::path(ZERV_P11KIT_MODULE_PATH);
    module /= "libzerv.so";
    EXPECT_EQ(named,
              std::vector<std::string>{"module: " + (inP11KitsFolder ? std::string("libzerv.so") : module.string())});
    EXPECT_TRUE(fs::is_regular_file(provider / module.relative_path()));
}

// Each package's copyright file, read by Debian's own parser of the
// machine-readable format (python3-debian), licenses every file under the
// project's licence, whose text is LICENSE's.
TEST_F(ComponentPackages, EachCopyrightFileIsMachineReadable)
{
    for (const std::string component : kComponents) {
        SCOPED_TRACE(component);
        const fs::path copyright = s_stage / component / "usr/share/doc" / component / "copyright";
        ASSERT_TRUE(fs::is_regular_file(copyright));
        std::string out = (s_stage / (component + "-check.txt")).string();
        std::string command = ShellQuoted(ZERV_DEBIAN_PYTHON) + " " + ShellQuoted(ZERV_CHECK_COPYRIGHT) + " " +
                              ShellQuoted(copyright.string()) + " " + ShellQuoted(ZERV_LICENSE_FILE) + " >" +
                              ShellQuoted(out) + " 2>&1";
        int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(out);
        fs::remove(out);
    }
}

}  // namespace
