// The user's own files: the configuration file as the command line reads it under its options,
// the state file of the learned points, and the folders on the way to either, which nobody else
// may change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Config.h"
#include "Learning.h"
#include "Options.h"
#include "OwnFiles.h"
#include "StateStore.h"
#include "TempDir.h"

namespace alsbltest {
namespace {

// Stands for some other user, as both user and group. Only root can give files away with chown, so
// it is used just where geteuid() is 0.
constexpr uid_t kNobody = 65534;

// A file that cannot be opened reads as an empty string, the same as an empty file, so a
// comparison with the expected text fails in either case.
std::string contents(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// The environment the places come from, set for each test and put back after it.
class OwnFiles : public ::testing::Test {
protected:
    // If the temporary folder could not be made, this returns before anything is saved or changed.
    // TearDown still runs then, finds mSaved empty and leaves the environment alone.
    void SetUp() override {
        ASSERT_FALSE(mFolder.path().empty());
        mRoot = mFolder.path();
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            // The value is copied before unsetenv, since the pointer from getenv need not stay
            // valid once the environment changes. An unset variable is kept as nullopt, apart from
            // one set to the empty string.
            mSaved.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
        // Neither folder exists yet. A test that needs one makes it or has the program make it.
        setenv("XDG_CONFIG_HOME", (mRoot + "/config").c_str(), 1);
        setenv("XDG_STATE_HOME", (mRoot + "/state").c_str(), 1);
    }
    void TearDown() override {
        // Entry i of mSaved belongs to entry i of kVariables, as SetUp filled it in that order.
        // Going by the size of mSaved keeps this right when SetUp stopped early.
        for (size_t i = 0; i < mSaved.size(); ++i) {
            if (mSaved[i]) {
                setenv(kVariables[i], mSaved[i]->c_str(), 1);
            } else {
                unsetenv(kVariables[i]);
            }
        }
    }

    // The program's name goes in first, because an insertion can move the strings and leave
    // earlier pointers dangling. The pointers in argv lead into args, which is this function's own
    // copy and outlives the call to parseOptions.
    alscli::Parsed parse(std::vector<std::string> args, alsbl::Options* options,
                         std::string* text) {
        args.insert(args.begin(), "als-backlight");
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        return alsbl::parseOptions(static_cast<int>(argv.size()), argv.data(), options, text);
    }
    // The user's configuration file, as the program looks for it.
    std::string userConfig(const std::string& text) {
        return mFolder.write("config/als-backlight.conf", text);
    }

    // All the variables a place can come from, HOME included: with only the XDG ones replaced, a
    // fallback could reach the files of whoever runs the tests.
    static constexpr const char* kVariables[] = {"XDG_CONFIG_HOME", "XDG_STATE_HOME",
                                                 "STATE_DIRECTORY", "HOME"};
    const alstest::TempDir mFolder;
    std::string mRoot;
    // The values from before the test, in the order of kVariables.
    std::vector<std::optional<std::string>> mSaved;
};

TEST_F(OwnFiles, TheConfigurationFileIsReadUnderTheCommandLine) {
    const std::string path = userConfig(
            "# mine\n"
            "curve = 0:0,100:50,10000:100\n"
            "min-brightness = 4%\n"
            "ramp = 2\n"
            "darken-debounce = 7\n"
            "low-light = 30\n");
    alsbl::Options options;
    std::string text;
    ASSERT_EQ(parse({}, &options, &text), alscli::Parsed::kRun) << text;
    // A reference into options, not a copy, so it shows the values of this parse only until
    // options is handed to the next one.
    const alsbl::ControllerSettings& c = options.controller;
    EXPECT_EQ(options.configPath, path);
    EXPECT_DOUBLE_EQ(c.curve.percentAt(100), 50);
    EXPECT_DOUBLE_EQ(c.minBrightness.value, 4);
    EXPECT_DOUBLE_EQ(c.rampS, 2);
    EXPECT_DOUBLE_EQ(c.darkenDebounceS, 7);
    EXPECT_DOUBLE_EQ(c.lowLightLux, 30);
    EXPECT_DOUBLE_EQ(c.brightenDebounceS, 2);  // not in the file: the default
    ASSERT_EQ(options.warnings.size(), 1u);
    // The curve's first point is 0:0. That is accepted but warned about, and the warning names the
    // file it came from.
    EXPECT_EQ(options.warnings[0].rfind(
                      "configuration file " + path + ": point 1 of the curve is at 0 %", 0),
              0u)
            << options.warnings[0];

    // The command line over it, key by key; its curve replaces the file's, and its warning.
    ASSERT_EQ(parse({"--ramp", "1", "--curve", "0:5,100:60", "--low-light", "0"}, &options, &text),
              alscli::Parsed::kRun)
            << text;
    // Ramp was 2 in the file and 1 on the command line, and the command line wins. An explicit 0
    // for low-light counts as given and overrides the file's 30, while the debounce of 7 and the
    // minimum of 4 % come through from the file.
    EXPECT_DOUBLE_EQ(options.controller.rampS, 1);
    EXPECT_DOUBLE_EQ(options.controller.curve.percentAt(100), 60);
    EXPECT_DOUBLE_EQ(options.controller.lowLightLux, 0);
    EXPECT_DOUBLE_EQ(options.controller.darkenDebounceS, 7);
    EXPECT_DOUBLE_EQ(options.controller.minBrightness.value, 4);
    EXPECT_TRUE(options.warnings.empty());
    // A 0 % point of the command line's own is said too.
    ASSERT_EQ(parse({"--curve", "0:0,100:60"}, &options, &text), alscli::Parsed::kRun) << text;
    // One warning and not two: the file still holds its own curve with a 0 % point, but that curve
    // was replaced and must not be spoken of. The text now starts with the option instead of the
    // path.
    ASSERT_EQ(options.warnings.size(), 1u);
    EXPECT_EQ(options.warnings[0].rfind("--curve: point 1 of the curve is at 0 %", 0), 0u);

    // --config names another, in place of the user's.
    const std::string other = mFolder.write("elsewhere/other.conf", "ramp = 3\n");
    ASSERT_EQ(parse({"--config", other}, &options, &text), alscli::Parsed::kRun) << text;
    EXPECT_EQ(options.configPath, other);
    EXPECT_DOUBLE_EQ(options.controller.rampS, 3);
    // 4 is the default, not the 7 of the user's file: the named file stands alone and is not laid
    // over the other. It also shows that parsing into a used Options starts from the defaults
    // again.
    EXPECT_DOUBLE_EQ(options.controller.darkenDebounceS, 4);
}

TEST_F(OwnFiles, NoConfigurationFileIsTheDefaultsButANamedOneMustBeThere) {
    alsbl::Options options;
    std::string text;
    ASSERT_EQ(parse({}, &options, &text), alscli::Parsed::kRun) << text;
    // An empty path is how the options say that no file was read.
    EXPECT_EQ(options.configPath, "");
    EXPECT_DOUBLE_EQ(options.controller.rampS, 0.5);
    // Without XDG_CONFIG_HOME, under HOME.
    unsetenv("XDG_CONFIG_HOME");
    // The fallback adds .config itself, so HOME names the folder above it.
    setenv("HOME", (mRoot + "/home").c_str(), 1);
    const std::string path = mFolder.write("home/.config/als-backlight.conf", "ramp = 5\n");
    ASSERT_EQ(parse({}, &options, &text), alscli::Parsed::kRun) << text;
    EXPECT_EQ(options.configPath, path);
    EXPECT_DOUBLE_EQ(options.controller.rampS, 5);

    // The same absence that is fine for the user's own file is an error here, because the file was
    // asked for by name.
    EXPECT_EQ(parse({"--config", mRoot + "/none.conf"}, &options, &text), alscli::Parsed::kBad);
    EXPECT_EQ(text, "configuration file " + mRoot + "/none.conf: there is none");
}

TEST_F(OwnFiles, AConfigurationFileIsReadUpTo64KiBAndRefusedPast) {
    // One valid setting and then a single comment line, padded to exactly the limit. The size is
    // thus the only thing that differs between the first two rows.
    std::string largest = "ramp = 1\n";
    while (largest.size() < alsbl::kMaxConfigBytes) largest += "#";
    const std::string marker = "\033]0;mark\007";
    struct Row {
        const char* name;
        std::string text;
        const char* error;  // null: read
    };
    // Both faulty texts have to be reported by line number, and the first without its text: its
    // setting's name is made of control characters. A ramp of 61 is just past the bound of 60.
    const Row rows[] = {
            {"65536 bytes", largest, nullptr},
            {"65537 bytes", largest + "#", "larger than 65536 bytes"},
            {"a line that is no setting", "ramp = 1\n" + marker + " = 2\n",
             "line 2: no such setting"},
            {"a value out of its range", "ramp = 61\n", "line 1: ramp: expected seconds"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Writes over the file of the row before, at the same path.
        const std::string path = userConfig(row.text);
        alsbl::Options options;
        std::string text;
        const alscli::Parsed parsed = parse({}, &options, &text);
        if (row.error == nullptr) {
            EXPECT_EQ(parsed, alscli::Parsed::kRun) << text;
            EXPECT_DOUBLE_EQ(options.controller.rampS, 1);
            continue;
        }
        EXPECT_EQ(parsed, alscli::Parsed::kBad);
        EXPECT_EQ(text.rfind("configuration file " + path + ": " + row.error, 0), 0u) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        EXPECT_EQ(text.find("mark"), std::string::npos) << text;
    }
}

// What someone else could have put there, or could change, is never read.
TEST_F(OwnFiles, AConfigurationFileThatOthersCouldChangeIsRefused) {
    // A valid file with a value unlike the default. Whatever leads to it can be refused only for
    // the way it is reached.
    const std::string real = mFolder.write("real.conf", "ramp = 9\n");
    struct Row {
        const char* name;
        // Puts the row's obstacle at the given path. An ASSERT inside returns from this function
        // alone, so the checks after the call still run.
        std::function<void(const std::string& path)> make;
        const char* error;
    };
    // The FIFO also guards against hanging: a plain open for reading would wait for a writer that
    // never comes.
    const Row rows[] = {
            {"a link in its place",
             [&](const std::string& path) { ASSERT_EQ(0, symlink(real.c_str(), path.c_str())); },
             "a link, not a file"},
            {"a FIFO in its place",
             [](const std::string& path) { ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); },
             "not a regular file"},
            {"a file others may write",
             [](const std::string& path) {
                 std::ofstream(path) << "ramp = 9\n";
                 // The mode is set after writing because the umask would cut it down at creation.
                 // 0664 lets only the group write, and that is already enough for a refusal.
                 ASSERT_EQ(0, chmod(path.c_str(), 0664));
             },
             "it may be changed by other users"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = mRoot + "/config/als-backlight.conf";
        // Both results are ignored on purpose: the folder exists from the second row on, and in
        // the first row there is no file to remove.
        mkdir((mRoot + "/config").c_str(), 0700);
        unlink(path.c_str());
        row.make(path);
        alsbl::Options options;
        std::string text;
        EXPECT_EQ(parse({}, &options, &text), alscli::Parsed::kBad);
        EXPECT_EQ(text, "configuration file " + path + ": " + row.error);
    }
    // Folders on the way: a link, and one that others may write to without a sticky bit.
    ASSERT_EQ(0, unlink((mRoot + "/config/als-backlight.conf").c_str()));
    // The folder has to go before a link can take its name, and rmdir needs it empty, hence the
    // unlink before.
    ASSERT_EQ(0, rmdir((mRoot + "/config").c_str()));
    mFolder.write("real/als-backlight.conf", "ramp = 9\n");
    ASSERT_EQ(0, symlink((mRoot + "/real").c_str(), (mRoot + "/config").c_str()));
    alsbl::Options options;
    std::string text;
    EXPECT_EQ(parse({}, &options, &text), alscli::Parsed::kBad);
    // The message names the file that was asked for and then the folder on the way that stopped
    // it.
    EXPECT_EQ(text, "configuration file " + mRoot + "/config/als-backlight.conf: " + mRoot +
                            "/config: not a folder (a link?)");
    // The real folder is named directly this time, so the link plays no part and its mode is the
    // only reason left. The file in it is the same one throughout.
    ASSERT_EQ(0, chmod((mRoot + "/real").c_str(), 0777));
    ASSERT_EQ(parse({"--config", mRoot + "/real/als-backlight.conf"}, &options, &text),
              alscli::Parsed::kBad);
    EXPECT_EQ(text, "configuration file " + mRoot + "/real/als-backlight.conf: " + mRoot +
                            "/real may be changed by other users");
    // With the sticky bit, as /tmp has it, others cannot replace what is not theirs.
    ASSERT_EQ(0, chmod((mRoot + "/real").c_str(), 01777));
    ASSERT_EQ(parse({"--config", mRoot + "/real/als-backlight.conf"}, &options, &text),
              alscli::Parsed::kRun)
            << text;
    // The 9 from the file proves that it was read, not just passed over.
    EXPECT_DOUBLE_EQ(options.controller.rampS, 9);
    if (geteuid() == 0) {
        // Another user's file, or folder.
        ASSERT_EQ(0, chmod((mRoot + "/real").c_str(), 0755));
        // The folder's mode is back to 0755, so the owner of the file is the only fault.
        ASSERT_EQ(0, chown((mRoot + "/real/als-backlight.conf").c_str(), kNobody, kNobody));
        EXPECT_EQ(parse({"--config", mRoot + "/real/als-backlight.conf"}, &options, &text),
                  alscli::Parsed::kBad);
        EXPECT_EQ(text, "configuration file " + mRoot +
                                "/real/als-backlight.conf: it belongs to another user");
        // The file goes back to root before the folder is given away, otherwise the message about
        // the file could hide the one about the folder.
        ASSERT_EQ(0, chown((mRoot + "/real/als-backlight.conf").c_str(), 0, 0));
        ASSERT_EQ(0, chown((mRoot + "/real").c_str(), kNobody, kNobody));
        EXPECT_EQ(parse({"--config", mRoot + "/real/als-backlight.conf"}, &options, &text),
                  alscli::Parsed::kBad);
        EXPECT_EQ(text, "configuration file " + mRoot + "/real/als-backlight.conf: " + mRoot +
                                "/real belongs to another user");
    }
}

TEST(Places, ComeFromTheEnvironmentAndNeverFromARelativePath) {
    // The first four fields are the values of the variables, where null means unset, and the last
    // two are the places expected from them. An empty place means there is none.
    struct Row {
        const char* stateDirectory;
        const char* xdgStateHome;
        const char* xdgConfigHome;
        const char* home;
        const char* state;
        const char* config;
    };
    // STATE_DIRECTORY comes first and is used as it is, up to the first colon: "/a:/b" gives "/a".
    // XDG_STATE_HOME gets the program's name added, and HOME the whole path below it. A relative
    // value counts as unset, so "rel" with "/s" gives "/s/als-backlight", and with nothing
    // absolute the place is empty.
    const Row rows[] = {
            {"/var/lib/x", "/s", "/c", "/h", "/var/lib/x", "/c/als-backlight.conf"},
            {"/a:/b", nullptr, nullptr, "/h", "/a", "/h/.config/als-backlight.conf"},
            {"rel", "/s", nullptr, nullptr, "/s/als-backlight", ""},
            {nullptr, "rel", "rel", "/h", "/h/.local/state/als-backlight",
             "/h/.config/als-backlight.conf"},
            {nullptr, nullptr, nullptr, "rel", "", ""},
            {nullptr, nullptr, nullptr, nullptr, "", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(alsbl::stateFolderFrom(row.stateDirectory, row.xdgStateHome, row.home),
                  row.state);
        EXPECT_EQ(alsbl::userConfigFrom(row.xdgConfigHome, row.home), row.config);
    }
}

TEST_F(OwnFiles, TheStateIsKeptWholeAndReadBack) {
    // None of the three folders at the end exists yet, so open has to make the whole way.
    const std::string folder = mRoot + "/state/deeper/als-backlight";
    alsbl::StateStore store;
    std::string error;
    ASSERT_EQ(0, store.open(folder, &error)) << error;
    struct stat st {};
    ASSERT_EQ(0, stat(folder.c_str(), &st));
    // Exactly 0700 is required: the owner alone may even list the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::vector<alsbl::LearnedPoint> points;
    ASSERT_EQ(0, store.load(&points, &error)) << error;  // none yet
    EXPECT_TRUE(points.empty());

    ASSERT_EQ(0, store.save({{50, 10}, {1000, 90}}, &error)) << error;
    // The whole text is compared: the header, the explaining comment, and numbers written short,
    // as 50 and not 50.000000.
    EXPECT_EQ(contents(folder + "/state"),
              "als-backlight-state 1\n"
              "# The brightness chosen by hand in each light: point LUX PERCENT, oldest first.\n"
              "point 50 10\npoint 1000 90\n");
    ASSERT_EQ(0, stat((folder + "/state").c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A reader of the old file keeps it whole as the new one is put in its place.
    const int reader = open((folder + "/state").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(0, store.save({{300, 40}}, &error)) << error;
    // Zeroed and longer than the 8 bytes read, so it ends in a null and can be made into a string.
    char old[16] = {};
    ASSERT_EQ(8, pread(reader, old, 8, 0));
    close(reader);
    EXPECT_EQ(std::string(old), "als-back");
    ASSERT_EQ(0, store.load(&points, &error)) << error;
    ASSERT_EQ(points.size(), 1u);
    EXPECT_DOUBLE_EQ(points[0].lux, 300);
    EXPECT_DOUBLE_EQ(points[0].percent, 40);
    // Nothing but the state is left in the folder.
    EXPECT_EQ(std::system(("test \"$(ls -A '" + folder + "')\" = state").c_str()), 0);
}

TEST_F(OwnFiles, AStateFileIsReadUpTo4096BytesAndNeverThroughALink) {
    const std::string folder = mRoot + "/state/als-backlight";
    alsbl::StateStore store;
    std::string error;
    ASSERT_EQ(0, store.open(folder, &error)) << error;
    // A valid state padded by a comment to exactly the limit, so that one more byte is all the
    // next refusal can rest on.
    std::string largest = "als-backlight-state 1\npoint 50 10\n";
    while (largest.size() < alsbl::kMaxStateBytes) largest += "#";
    std::vector<alsbl::LearnedPoint> points;
    // The unnamed stream is closed at the end of the statement, so the text is on disk before load
    // reads it.
    std::ofstream(folder + "/state") << largest;
    ASSERT_EQ(0, store.load(&points, &error)) << error;
    EXPECT_EQ(points.size(), 1u);
    std::ofstream(folder + "/state") << largest << "#";
    EXPECT_EQ(-1, store.load(&points, &error));
    EXPECT_EQ(error, folder + "/state: larger than 4096 bytes");

    // The link's target is itself a valid state file, which leaves the link as the only reason to
    // refuse it.
    const std::string elsewhere = mFolder.write("elsewhere", "als-backlight-state 1\n");
    ASSERT_EQ(0, unlink((folder + "/state").c_str()));
    ASSERT_EQ(0, symlink(elsewhere.c_str(), (folder + "/state").c_str()));
    EXPECT_EQ(-1, store.load(&points, &error));
    EXPECT_EQ(error, folder + "/state: a link, not a file");
    // Saved over the link, not through it.
    ASSERT_EQ(0, store.save({{10, 5}}, &error)) << error;
    // Untouched: a save that wrote through the link would have put the point 10 5 here.
    EXPECT_EQ(contents(elsewhere), "als-backlight-state 1\n");
    struct stat st {};
    // lstat looks at the entry itself. stat would follow a link left in place and report the
    // regular file behind it.
    ASSERT_EQ(0, lstat((folder + "/state").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // A folder of the way that is a link is not one to keep the state in.
    ASSERT_EQ(0, mkdir((mRoot + "/real").c_str(), 0700));
    ASSERT_EQ(0, symlink((mRoot + "/real").c_str(), (mRoot + "/linked").c_str()));
    alsbl::StateStore linked;
    EXPECT_EQ(-1, linked.open(mRoot + "/linked/als-backlight", &error));
    EXPECT_EQ(error, mRoot + "/linked: not a folder (a link?)");
    // A store whose folder was refused stays closed.
    EXPECT_FALSE(linked.isOpen());
}

}  // namespace
}  // namespace alsbltest
