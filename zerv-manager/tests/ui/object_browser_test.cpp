// The object browser against the device behind a network daemon (TLS),
// through the Tools menu and the browser's popup commands; what the device
// holds is read back with pkcs11-tool.

#include "device_test_support.h"
#include "emulator_process.h"
#include "manager_harness.h"
#include "object_browser_dlg.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using namespace zerv_ui_test;

namespace {

std::unique_ptr<zerv_test::EmulatorProcess> g_daemon;

// The one serial SetUp accepts in the main window's device list; main passes the same value to the
// runner.
const char* const kBrowserDeviceSerial = "1A2B3C4D5E6F";
// Expected as the text of every delete confirmation in these tests, so it must match the browser's
// question word for word.
const char* const kDeleteQuestion = "Delete this object permanently. Are you sure?";

// Every call logs in with the user PIN, so private objects are listed and can be changed. Callers
// that change the device ignore the returned output and check the result through DeviceObjects.
std::string UserTool(const std::string& arguments)
{
    return Pkcs11Tool(std::string("--login --pin ") + kUserPin + " " + arguments);
}

// One object as pkcs11-tool lists it.
struct ListedObject {
    std::string kind;     // "Private Key", "Public Key", "Secret Key", "Certificate", "Data"
    std::string keyType;  // "RSA", "EC", "AES"; empty for others
    // Hex digits as pkcs11-tool prints them; empty when no ID line follows the object's header.
    std::string idHex;
    std::string label;
    // Orders by kind first, then key type, ID and label. A sorted list therefore groups one class
    // together, and two listings of the same objects sort alike.
    bool operator<(const ListedObject& o) const
    {
        return std::tie(kind, keyType, idHex, label) < std::tie(o.kind, o.keyType, o.idHex, o.label);
    }
    // Derived from the ordering: two objects are equal when all four fields match, so the two twin
    // secret keys compare equal.
    bool operator==(const ListedObject& o) const { return !(*this < o) && !(o < *this); }
};

// GoogleTest finds this through argument-dependent lookup and uses it to print ListedObject values
// in failed expectations.
void PrintTo(const ListedObject& o, std::ostream* out)
{
    *out << o.kind << " " << o.keyType << " id=" << o.idHex << " label=" << o.label;
}

std::string Trim(const std::string& text)
{
    // Leading tabs and spaces are dropped, and trailing carriage returns too, so output with CRLF
    // line ends parses the same.
    size_t begin = text.find_first_not_of(" \t");
    size_t end = text.find_last_not_of(" \t\r");
    // A text of blanks alone gives an empty string. So does a text that is only "\r": begin is 0
    // and end is npos, and npos - 0 + 1 wraps to 0.
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

// pkcs11-tool -O after a user login, as a sorted list.
std::vector<ListedObject> DeviceObjects()
{
    // A line that starts without a blank opens an object. An indented line is one of its fields
    // and is read into the last object opened.
    std::istringstream lines(UserTool("-O"));
    std::vector<ListedObject> objects;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        if (line[0] != ' ' && line[0] != '\t') {
            ListedObject object;
            // The kind is chosen by the line's prefix; none of the five prefixes is a prefix of
            // another, so at most one matches.
            for (const char* kind : {"Private Key", "Public Key", "Secret Key", "Certificate", "Data"})
                if (line.rfind(kind, 0) == 0)
                    object.kind = kind;
            // A header of any other class adds no object.
            if (object.kind.empty())
                continue;
            size_t semicolon = line.find(';');
            // Only keys carry a key type: the first blank-separated word after the first
            // semicolon. Certificates and data objects keep an empty key type even when their
            // header has a semicolon.
            if (object.kind.find("Key") != std::string::npos && semicolon != std::string::npos) {
                std::istringstream rest(line.substr(semicolon + 1));
                rest >> object.keyType;
            }
            objects.push_back(object);
            continue;
        }
        // Indented lines before the first header belong to no object and are dropped.
        if (objects.empty())
            continue;
        std::string field = Trim(line);
        // The value is everything after the colon, trimmed, so a label with inner spaces stays
        // whole.
        if (field.rfind("label:", 0) == 0)
            objects.back().label = Trim(field.substr(6));
        if (field.rfind("ID:", 0) == 0)
            objects.back().idHex = Trim(field.substr(3));
    }
    // Sorted so it compares equal to any other listing of the same objects, whatever order the
    // tool prints them in.
    std::sort(objects.begin(), objects.end());
    return objects;
}

// The item text the browser must show for an object pkcs11-tool lists: the
// ID's bytes when they are all printable, else "0x" and their hexadecimal form.
std::string ExpectedItem(const ListedObject& object)
{
    // The ID's raw bytes, tested below for printability.
    std::string id = zerv_test::FromHex(object.idHex);
    bool printable = std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
    // Worked example: keyType RSA, idHex "01", label "signer". The byte 01 is below 0x20, so the
    // item is "RSA:0x01:signer". A certificate has no key type and no leading part, which gives
    // "0x03:badge".
    std::string text = object.keyType.empty() ? "" : object.keyType + ":";
    // An empty ID and an empty label each show as "(not set)", as in the nameless key's item
    // "AES:(not set):nameless".
    text += object.idHex.empty() ? "(not set)" : (printable ? id : "0x" + object.idHex);
    return text + ":" + (object.label.empty() ? "(not set)" : object.label);
}

// This order fixes the container indices used by ChangeCase::container and SelectItem: 0 private,
// 1 public, 2 symmetric keys, 3 certificates.
std::vector<wxDataViewItem> Containers(CObjectBrowserDlg& browser)
{
    return {browser.m_privateKeys, browser.m_publicKeys, browser.m_symmetricKeys, browser.m_certificates};
}

// The sorted item texts of one container.
std::vector<std::string> ChildTexts(CObjectBrowserDlg& browser, wxDataViewItem container)
{
    std::vector<std::string> items;
    // Only the direct children of the container are read.
    for (int i = 0; i < browser.m_tree->GetChildCount(container); ++i)
        items.push_back(std::string(browser.m_tree->GetItemText(browser.m_tree->GetNthChild(container, i)).utf8_str()));
    // Sorted so comparisons do not depend on the order in which the browser adds items.
    std::sort(items.begin(), items.end());
    return items;
}

// The browser's tree: container text -> sorted item texts.
std::map<std::string, std::vector<std::string>> TreeTexts(CObjectBrowserDlg& browser)
{
    // Keyed by the containers' own captions, which ExpectedTree must spell the same way.
    std::map<std::string, std::vector<std::string>> tree;
    for (wxDataViewItem container : Containers(browser))
        tree[std::string(browser.m_tree->GetItemText(container).utf8_str())] = ChildTexts(browser, container);
    return tree;
}

std::map<std::string, std::vector<std::string>> ExpectedTree(const std::vector<ListedObject>& objects)
{
    // All four containers start empty, so a class with no objects compares as an empty entry
    // rather than a missing one.
    std::map<std::string, std::vector<std::string>> tree = {
        {"Private Keys", {}}, {"Public Keys", {}}, {"Symmetric Keys", {}}, {"Certificates", {}}};
    const std::map<std::string, std::string> containers = {{"Private Key", "Private Keys"},
                                                           {"Public Key", "Public Keys"},
                                                           {"Secret Key", "Symmetric Keys"},
                                                           {"Certificate", "Certificates"}};
    // Data objects, and any other kind not in the map, are left out, as the browser does not show
    // them.
    for (const ListedObject& object : objects) {
        auto container = containers.find(object.kind);
        if (container != containers.end())
            tree[container->second].push_back(ExpectedItem(object));
    }
    // Each container's items are sorted the way ChildTexts sorts them.
    for (auto& entry : tree)
        std::sort(entry.second.begin(), entry.second.end());
    return tree;
}

// Selects the item of this text (in container when given), as a click on it does.
bool SelectItem(CObjectBrowserDlg& browser, const std::string& text, int container = -1)
{
    // With container -1, every container is searched in Containers order and the first match wins.
    // An item shown among both private and public keys is therefore found among the private keys
    // unless a container is given.
    std::vector<wxDataViewItem> containers = Containers(browser);
    for (size_t c = 0; c < containers.size(); ++c) {
        if (container >= 0 && static_cast<size_t>(container) != c)
            continue;
        for (int i = 0; i < browser.m_tree->GetChildCount(containers[c]); ++i) {
            wxDataViewItem item = browser.m_tree->GetNthChild(containers[c], i);
            if (std::string(browser.m_tree->GetItemText(item).utf8_str()) == text) {
                // The popup commands act on the selection; callers run RunMenuCommand only after
                // this returns true.
                browser.m_tree->Select(item);
                return true;
            }
        }
    }
    // A non-fatal failure, so the test goes on and its later expectations report what the browser
    // showed.
    ADD_FAILURE() << "no item " << text;
    return false;
}

class ObjectBrowserTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        // A daemon found not running is restarted before the device is reset, since ResetDevice is
        // handed this daemon.
        if (!g_daemon->running())
            g_daemon->restart();
        // Each test starts from the "browser" state; AnEmptyDeviceShowsTheFourClasses relies on
        // this leaving no objects behind.
        ResetDevice(*g_daemon, "browser");
        m_window = OpenMainWindow();
        // Fatal: without this one device the menu commands have nothing to act on, so the test
        // body does not run.
        ASSERT_EQ(DeviceSerials(m_window), std::vector<std::string>{kBrowserDeviceSerial});
    }

    // Tools > Browse objects... with the user password; what runs in the
    // browser, then OK. Whatever dialogs the work opens follow in the queue.
    void Browse(const std::function<void(CObjectBrowserDlg&)>& work, const std::vector<ExpectedDialog>& inside = {})
    {
        // The window keeps the password once it was verified.
        if (!m_passwordGiven)
            hook().Expect(Dialog("User password required").Type(wxID_ANY, kUserPin).Press(wxID_OK));
        // Set before the menu is chosen. A fixture is made anew for each test, so every test
        // answers the password prompt once, on its first Browse.
        m_passwordGiven = true;
        // The work runs while the browser is open, so everything it reads or selects is the live
        // dialog. The dynamic_cast throws std::bad_cast if the dialog with this caption is of
        // another type.
        hook().Expect(Dialog("Object browser")
                          .Do([work](wxDialog& dialog) { work(dynamic_cast<CObjectBrowserDlg&>(dialog)); })
                          .Press(wxID_OK));
        // Queued after the browser, in this order, so the dialogs that the work's commands open
        // are answered while the browser is still open.
        for (const ExpectedDialog& dialog : inside)
            hook().Expect(dialog);
        ChooseMenu(m_window, ID_BROWSE_OBJECTS_MI);
    }

    // The main window from OpenMainWindow; ChooseMenu and DeviceSerials act on it.
    CMainWindow* m_window = nullptr;
    bool m_passwordGiven = false;
};

// Keys of three types, one with an ID of bytes that are not printable, a
// certificate, a data object (not a class the browser shows) and two secret
// keys that show alike: one ID, one label.
void MakeObjects()
{
    // The tool's output is ignored; tests check the device through DeviceObjects. Each keypairgen
    // gives a private and a public key under one ID and label.
    UserTool("--keypairgen --key-type rsa:2048 --id 01 --label signer");
    // The ID bytes a1 ff 00 include bytes outside the printable range, so the browser shows this
    // pair in the 0x form.
    UserTool("--keypairgen --key-type EC:prime256v1 --id a1ff00 --label binary");
    UserTool("--keygen --key-type AES:32 --id 02 --label secret");
    // The same command twice makes two secret keys with equal class, key type, ID and label.
    UserTool("--keygen --key-type AES:16 --id 07 --label twin");
    UserTool("--keygen --key-type AES:16 --id 07 --label twin");
    std::string dir = OutputFolder();
    // openssl writes a self-signed certificate in DER form, and its key, into the output folder;
    // only the certificate is stored on the device.
    CommandResult made = RunShell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-subj /CN=browser -days 2 -keyout " +
        dir + "/browser.key -outform DER -out " + dir + "/browser.der");
    ASSERT_EQ(made.status, 0) << made.output;
    UserTool("--write-object " + dir + "/browser.der --type cert --id 03 --label badge");
    // Only the data object's presence matters, since the browser leaves data objects out.
    RunShell("printf 'note' > " + dir + "/note.txt");
    UserTool("--write-object " + dir + "/note.txt --type data --label note");
}

TEST_F(ObjectBrowserTest, AnEmptyDeviceShowsTheFourClasses)
{
    std::map<std::string, std::vector<std::string>> tree;
    bool expanded = false;
    Browse([&](CObjectBrowserDlg& browser) {
        tree = TreeTexts(browser);
        // The parent of the private keys container must be expanded, so the class containers are
        // in view.
        expanded = browser.m_tree->IsExpanded(browser.m_tree->GetModel()->GetParent(browser.m_privateKeys));
    });
    // An empty ExpectedTree is the four containers with no items.
    EXPECT_EQ(tree, ExpectedTree({}));
    EXPECT_TRUE(expanded) << "the classes are in sight";
}

TEST_F(ObjectBrowserTest, TheTreeMatchesWhatPkcs11ToolLists)
{
    MakeObjects();
    std::vector<ListedObject> listed = DeviceObjects();
    // Exactly one data object must be on the device. The tree's match with ExpectedTree then shows
    // that data objects are left out.
    ASSERT_EQ(std::count_if(listed.begin(), listed.end(), [](const ListedObject& o) { return o.kind == "Data"; }), 1)
        << "the data object is there to be left out";
    std::map<std::string, std::vector<std::string>> tree;
    bool expanded = false, editable = true;
    Browse([&](CObjectBrowserDlg& browser) {
        tree = TreeTexts(browser);
        expanded = browser.m_tree->IsExpanded(browser.m_privateKeys);
        // A double click starts an editor unless the browser refuses it.
        wxDataViewEvent edit(wxEVT_DATAVIEW_ITEM_START_EDITING, browser.m_tree,
                             browser.m_tree->GetNthChild(browser.m_privateKeys, 0));
        browser.m_tree->GetEventHandler()->ProcessEvent(edit);
        editable = edit.IsAllowed();
    });
    EXPECT_EQ(tree, ExpectedTree(listed));
    EXPECT_TRUE(expanded) << "the private keys are in sight";
    EXPECT_FALSE(editable) << "item texts are never typed";
    // EC sorts before RSA. Both IDs hold a byte outside the printable range, so both show in the
    // 0x form.
    EXPECT_EQ(tree["Private Keys"], (std::vector<std::string>{"EC:0xa1ff00:binary", "RSA:0x01:signer"}));
    EXPECT_EQ(tree["Certificates"], std::vector<std::string>{"0x03:badge"});
}

// One popup command on one item and what pkcs11-tool must see afterwards.
struct ChangeCase {
    const char* name;
    int container;          // 0 private keys, 1 public keys, 2 symmetric keys, 3 certificates
    const char* item;       // the item chosen
    int command;            // the popup menu command
    const char* typed;      // the new label or ID; nullptr for a delete
    const char* itemAfter;  // the item's text afterwards; nullptr: the item is gone
    std::function<void(std::vector<ListedObject>&)> onDevice;  // what changes in pkcs11-tool's list
};

// Matches on kind, ID and label, not on key type. On no match it records a failure and returns one
// static object, so callers can write through the result without a null check; such writes land on
// that shared object.
ListedObject* Find(std::vector<ListedObject>& objects, const std::string& kind, const std::string& idHex,
                   const std::string& label)
{
    for (ListedObject& object : objects)
        if (object.kind == kind && object.idHex == idHex && object.label == label)
            return &object;
    ADD_FAILURE() << "no " << kind << " " << idHex << " " << label;
    static ListedObject none;
    return &none;
}

void Remove(std::vector<ListedObject>& objects, const std::string& kind, const std::string& idHex,
            const std::string& label)
{
    // A copy, taken before the erase; every entry equal to it is removed.
    ListedObject gone = *Find(objects, kind, idHex, label);
    objects.erase(std::remove(objects.begin(), objects.end(), gone), objects.end());
}

TEST_F(ObjectBrowserTest, RenameReidentifyAndDeleteActOnExactlyTheChosenObject)
{
    using Id = CObjectBrowserDlg;
    // The first two cases pick the same item text in different containers, so the index decides
    // whether the private or the public key of the EC pair changes. A plain typed ID like "pub9"
    // is expected on the device as the hex of the typed text's bytes. "0x0a0b" is taken as the
    // bytes 0a 0b, in the form the browser shows.
    const std::vector<ChangeCase> cases = {
        {"rename a key with a binary ID", 0, "EC:0xa1ff00:binary", Id::ID_MENU_SET_LABEL, "renamed",
         "EC:0xa1ff00:renamed",
         [](std::vector<ListedObject>& o) { Find(o, "Private Key", "a1ff00", "binary")->label = "renamed"; }},
        {"new ID for a key with a binary ID", 1, "EC:0xa1ff00:binary", Id::ID_MENU_SET_ID, "pub9", "EC:pub9:binary",
         [](std::vector<ListedObject>& o) { Find(o, "Public Key", "a1ff00", "binary")->idHex = "70756239"; }},
        {"new ID for a secret key", 2, "AES:0x02:secret", Id::ID_MENU_SET_ID, "key2", "AES:key2:secret",
         [](std::vector<ListedObject>& o) { Find(o, "Secret Key", "02", "secret")->idHex = "6b657932"; }},
        // Typed as the browser shows IDs that are not text: those bytes.
        {"new ID typed as shown", 2, "AES:0x02:secret", Id::ID_MENU_SET_ID, "0x0a0b", "AES:0x0a0b:secret",
         [](std::vector<ListedObject>& o) { Find(o, "Secret Key", "02", "secret")->idHex = "0a0b"; }},
        {"rename a certificate", 3, "0x03:badge", Id::ID_MENU_SET_LABEL, "pass", "0x03:pass",
         [](std::vector<ListedObject>& o) { Find(o, "Certificate", "03", "badge")->label = "pass"; }},
        {"delete a private key with a binary ID", 0, "EC:0xa1ff00:binary", Id::ID_MENU_DELETE_OBJECT, nullptr, nullptr,
         [](std::vector<ListedObject>& o) { Remove(o, "Private Key", "a1ff00", "binary"); }},
        {"delete a public key", 1, "RSA:0x01:signer", Id::ID_MENU_DELETE_OBJECT, nullptr, nullptr,
         [](std::vector<ListedObject>& o) { Remove(o, "Public Key", "01", "signer"); }},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh device, so the cases do not see each other's changes.
        ResetDevice(*g_daemon, "browser");
        MakeObjects();
        std::vector<ListedObject> expected = DeviceObjects();
        // The device as listed before browsing, with this case's one change applied. It is
        // re-sorted because a new label or ID moves the object in the order.
        c.onDevice(expected);
        std::sort(expected.begin(), expected.end());

        std::vector<ExpectedDialog> inside;
        // A delete is confirmed with Yes; a label or ID prompt is answered with the typed text and
        // OK.
        if (c.typed == nullptr) {
            inside.push_back(MessageBox("Confirm delete", kDeleteQuestion, wxID_YES));
        } else {
            bool label = c.command == Id::ID_MENU_SET_LABEL;
            inside.push_back(
                Dialog(label ? "New object label" : "New object ID").Type(wxID_ANY, c.typed).Press(wxID_OK));
        }
        std::vector<std::string> before, after;
        Browse(
            [&](CObjectBrowserDlg& browser) {
                // before and after are read from the chosen container alone.
                wxDataViewItem parent = Containers(browser)[c.container];
                before = ChildTexts(browser, parent);
                if (SelectItem(browser, c.item, c.container))
                    browser.RunMenuCommand(c.command);
                after = ChildTexts(browser, parent);
            },
            inside);
        // The device must differ from its earlier listing by this case's change only, so no other
        // object with the same text was touched, such as the other half of the EC pair.
        EXPECT_EQ(DeviceObjects(), expected);
        // The expected container is the chosen item taken out and, unless it was deleted, its new
        // text put in. Renaming "EC:0xa1ff00:binary" among the private keys gives
        // {"EC:0xa1ff00:renamed", "RSA:0x01:signer"}.
        std::vector<std::string> wanted = before;
        wanted.erase(std::find(wanted.begin(), wanted.end(), c.item));
        if (c.itemAfter != nullptr)
            wanted.push_back(c.itemAfter);
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(after, wanted);
    }
}

// A change the device must not get, and what the user is told.
struct RefusalCase {
    const char* name;
    const char* item;
    int command;
    std::vector<ExpectedDialog> dialogs;  // in the order they come
    std::function<void()> meanwhile;      // done to the device after the browser read it
};

TEST_F(ObjectBrowserTest, AChangeThatMatchesNoneOrTwoObjectsIsReportedAndChangesNothing)
{
    using Id = CObjectBrowserDlg;
    // Expected when the chosen item's class, key type, ID and label fit two objects, as with the
    // twin keys.
    const std::string twoMatch =
        "Failed to process request: More than one object has this class, key type, ID and label - nothing was "
        "changed.";
    // Expected when the object behind the item is no longer on the device.
    const std::string noMatch = "Failed to process request: Failed to find object.";
    // Run from inside the open browser after it has read the tree, so the item still shows while
    // the secret key with ID 02 is gone.
    auto goneBehind = [] { UserTool("--delete-object --type secrkey --id 02"); };
    const std::vector<RefusalCase> cases = {
        {"rename one of two keys that show alike",
         "AES:0x07:twin",
         Id::ID_MENU_SET_LABEL,
         {Dialog("New object label").Type(wxID_ANY, "single").Press(wxID_OK), MessageBox("Error", twoMatch)},
         nullptr},
        {"new ID for one of two keys that show alike",
         "AES:0x07:twin",
         Id::ID_MENU_SET_ID,
         {Dialog("New object ID").Type(wxID_ANY, "08").Press(wxID_OK), MessageBox("Error", twoMatch)},
         nullptr},
        {"delete one of two keys that show alike",
         "AES:0x07:twin",
         Id::ID_MENU_DELETE_OBJECT,
         {MessageBox("Confirm delete", kDeleteQuestion, wxID_YES), MessageBox("Error", twoMatch)},
         nullptr},
        {"rename a key that is gone",
         "AES:0x02:secret",
         Id::ID_MENU_SET_LABEL,
         {Dialog("New object label").Type(wxID_ANY, "back").Press(wxID_OK), MessageBox("Error", noMatch)},
         goneBehind},
        {"new ID for a key that is gone",
         "AES:0x02:secret",
         Id::ID_MENU_SET_ID,
         {Dialog("New object ID").Type(wxID_ANY, "09").Press(wxID_OK), MessageBox("Error", noMatch)},
         goneBehind},
        {"delete a key that is gone",
         "AES:0x02:secret",
         Id::ID_MENU_DELETE_OBJECT,
         {MessageBox("Confirm delete", kDeleteQuestion, wxID_YES), MessageBox("Error", noMatch)},
         goneBehind},
        {"delete answered with Enter",
         "RSA:0x01:signer",
         Id::ID_MENU_DELETE_OBJECT,
         {MessageBox("Confirm delete", kDeleteQuestion, kPressEnter)},
         nullptr},
        {"new label cancelled",
         "RSA:0x01:signer",
         Id::ID_MENU_SET_LABEL,
         {Dialog("New object label").Type(wxID_ANY, "never").Press(wxID_CANCEL)},
         nullptr},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetDevice(*g_daemon, "browser");
        MakeObjects();
        std::vector<ListedObject> device;
        std::map<std::string, std::vector<std::string>> before, after;
        Browse(
            [&](CObjectBrowserDlg& browser) {
                if (c.meanwhile)
                    c.meanwhile();
                // Read after meanwhile, so a deletion made behind the browser is part of the
                // baseline and only the browser's own command could make a difference.
                device = DeviceObjects();
                before = TreeTexts(browser);
                if (SelectItem(browser, c.item))
                    browser.RunMenuCommand(c.command);
                after = TreeTexts(browser);
            },
            c.dialogs);
        // Nothing reached the device: refusals, Enter on the confirmation and Cancel on the prompt
        // all leave it as it was.
        EXPECT_EQ(DeviceObjects(), device);
        // The tree is unchanged too, including the gone key's item, which stays shown.
        EXPECT_EQ(after, before);
    }
}

// A key under the byte 01 and one under the text 0x01 (which the byte's form
// reads as): the browser shows the text in quotes, renames the byte's key
// without taking the text's for a twin, and refuses an ID typed as 0x01,
// which names both, saying so. pkcs11-tool sees the rename alone.
TEST_F(ObjectBrowserTest, ATextIdThatReadsAsBytesShowsApartAndIsNeverTakenForThem)
{
    using Id = CObjectBrowserDlg;
    UserTool("--keygen --key-type AES:16 --id 01 --label same");
    // This key's ID bytes are the four characters of "0x01", the same text the browser shows for
    // the byte 01.
    UserTool("--keygen --key-type AES:16 --id " + zerv_test::ToHex("0x01") + " --label same");
    std::vector<ListedObject> expected = DeviceObjects();
    ASSERT_EQ(expected.size(), 2u);
    // Only the key with the byte ID is expected to change; the refused ID prompt leaves the
    // text-ID key as it was.
    for (ListedObject& object : expected)
        if (object.idHex == "01")
            object.label = "renamed";
    const std::string namesBoth =
        "Failed to process request: The ID 0x01 names two IDs on this device: the bytes 01 (shown as 0x01) and the "
        "text \"0x01\" - type the one meant as the object browser shows it, quotes included.";
    std::vector<std::string> shown, after;
    Browse(
        [&](CObjectBrowserDlg& browser) {
            wxDataViewItem secret = Containers(browser)[2];
            shown = ChildTexts(browser, secret);
            if (SelectItem(browser, "AES:0x01:same", 2))
                browser.RunMenuCommand(Id::ID_MENU_SET_LABEL);
            if (SelectItem(browser, "AES:\"0x01\":same", 2))
                browser.RunMenuCommand(Id::ID_MENU_SET_ID);
            after = ChildTexts(browser, secret);
        },
        {Dialog("New object label").Type(wxID_ANY, "renamed").Press(wxID_OK),
         Dialog("New object ID").Type(wxID_ANY, "0x01").Press(wxID_OK), MessageBox("Error", namesBoth)});
    // All three queued dialogs were opened and answered, so the ID prompt did run and its error
    // came.
    EXPECT_TRUE(hook().AllAnswered());
    // The quoted form sorts first because the quote character comes before the digit 0.
    EXPECT_EQ(shown, (std::vector<std::string>{"AES:\"0x01\":same", "AES:0x01:same"}));
    EXPECT_EQ(after, (std::vector<std::string>{"AES:\"0x01\":same", "AES:0x01:renamed"}));
    EXPECT_EQ(DeviceObjects(), expected);
}

// Two EC pairs that another tool made under one ID, told apart by their
// labels: the browser renames, re-identifies and deletes each key alone, one
// change after the other, and pkcs11-tool sees exactly that change each time.
TEST_F(ObjectBrowserTest, TwoPairsUnderOneIdAreChangedOneKeyAtATime)
{
    using Id = CObjectBrowserDlg;
    // Both pairs share ID 05; only their labels tell them apart.
    UserTool("--keypairgen --key-type EC:prime256v1 --id 05 --label pair-a");
    UserTool("--keypairgen --key-type EC:prime256v1 --id 05 --label pair-b");
    std::vector<ListedObject> expected = DeviceObjects();
    ASSERT_EQ(expected.size(), 4u);
    // The steps run on one device without a reset, each acting on what the earlier ones left; step
    // four deletes the private key renamed "first" in step one. Typed without the 0x prefix, "06"
    // is stored as the text's two bytes, idHex "3036", and shows as "EC:06:pair-b" since those
    // bytes are printable.
    const std::vector<ChangeCase> steps = {
        {"rename the first private key", 0, "EC:0x05:pair-a", Id::ID_MENU_SET_LABEL, "first", "EC:0x05:first",
         [](std::vector<ListedObject>& o) { Find(o, "Private Key", "05", "pair-a")->label = "first"; }},
        {"rename the second public key", 1, "EC:0x05:pair-b", Id::ID_MENU_SET_LABEL, "second", "EC:0x05:second",
         [](std::vector<ListedObject>& o) { Find(o, "Public Key", "05", "pair-b")->label = "second"; }},
        {"new ID for the second private key", 0, "EC:0x05:pair-b", Id::ID_MENU_SET_ID, "06", "EC:06:pair-b",
         [](std::vector<ListedObject>& o) { Find(o, "Private Key", "05", "pair-b")->idHex = "3036"; }},
        {"delete the first private key", 0, "EC:0x05:first", Id::ID_MENU_DELETE_OBJECT, nullptr, nullptr,
         [](std::vector<ListedObject>& o) { Remove(o, "Private Key", "05", "first"); }},
        {"delete the first public key", 1, "EC:0x05:pair-a", Id::ID_MENU_DELETE_OBJECT, nullptr, nullptr,
         [](std::vector<ListedObject>& o) { Remove(o, "Public Key", "05", "pair-a"); }},
    };
    for (const ChangeCase& c : steps) {
        SCOPED_TRACE(c.name);
        // expected carries every earlier step's change as well as this one.
        c.onDevice(expected);
        std::sort(expected.begin(), expected.end());
        std::vector<ExpectedDialog> inside;
        if (c.typed == nullptr)
            inside.push_back(MessageBox("Confirm delete", kDeleteQuestion, wxID_YES));
        else
            inside.push_back(Dialog(c.command == Id::ID_MENU_SET_LABEL ? "New object label" : "New object ID")
                                 .Type(wxID_ANY, c.typed)
                                 .Press(wxID_OK));
        std::string afterText;
        Browse(
            [&](CObjectBrowserDlg& browser) {
                if (SelectItem(browser, c.item, c.container))
                    browser.RunMenuCommand(c.command);
                // After a label or ID change the item is expected to keep the selection, so its
                // text shows the change. After a delete, whatever is selected is read, and the
                // check below skips deletes.
                wxDataViewItem chosen = browser.m_tree->GetSelection();
                afterText = chosen.IsOk() ? std::string(browser.m_tree->GetItemText(chosen).utf8_str()) : "";
            },
            inside);
        // Fatal: a dialog left unanswered means this step did not run as planned, and the later
        // steps rest on it.
        ASSERT_TRUE(hook().AllAnswered());
        EXPECT_EQ(DeviceObjects(), expected);
        if (c.itemAfter != nullptr) {
            EXPECT_EQ(afterText, c.itemAfter);
        }
    }
    // Four keys less two deletes: pair-b's public key, renamed "second", and pair-b's private key
    // under its new ID.
    EXPECT_EQ(DeviceObjects().size(), 2u) << "a public key of one pair and the private key of the other";
}

TEST_F(ObjectBrowserTest, AnObjectWithoutIdCannotBeDeleted)
{
    // Made without --id, so the key shows with "(not set)" as its ID.
    UserTool("--keygen --key-type AES:32 --label nameless");
    std::vector<ListedObject> device = DeviceObjects();
    std::map<std::string, std::vector<std::string>> tree;
    Browse(
        [&](CObjectBrowserDlg& browser) {
            // Only the error is queued: the delete is refused before any confirmation is asked
            // for.
            if (SelectItem(browser, "AES:(not set):nameless"))
                browser.RunMenuCommand(CObjectBrowserDlg::ID_MENU_DELETE_OBJECT);
            tree = TreeTexts(browser);
        },
        {MessageBox("Error", "Cannot delete this object, the ID is not set.")});
    EXPECT_EQ(DeviceObjects(), device);
    // The key is still shown, as the only symmetric key.
    EXPECT_EQ(tree["Symmetric Keys"], std::vector<std::string>{"AES:(not set):nameless"});
}

}  // namespace

// Every SetUp dereferences g_daemon. The runner is given it along with the serial SetUp expects
// and the name "browser" that ResetDevice is also given.
int main(int argc, char** argv) { return RunGuiTestsWithDaemon(argc, argv, g_daemon, kBrowserDeviceSerial, "browser"); }
