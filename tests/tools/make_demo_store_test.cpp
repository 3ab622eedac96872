// The demo-store writer as a user runs it: its options, its folders and
// what it says.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QProcess>
#include <QStringList>
#include <string>

#include "tests/support/cart_fixtures.h"

namespace quelmo {
namespace {

struct Outcome {
    int code = -1;
    std::string out, err;
};

// Runs the program in `cwd` with `args` (at most 30 s).
Outcome run(const std::string& cwd, const QStringList& args) {
    QProcess p;
    p.setWorkingDirectory(QString::fromStdString(cwd));
    p.start(QStringLiteral(QUELMO_MAKE_DEMO_STORE), args);
    Outcome r;
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit) {
        p.kill();
        p.waitForFinished(1000);
        return r;
    }
    r.code = p.exitCode();
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// An option it does not know, or help asked for, writes nothing anywhere
// (no store in a folder named "--help") and says how the program is used.
TEST(MakeDemoStore, OptionsWriteNoStoreAndSayHowItIsUsed) {
    const struct {
        QStringList args;
        int code;
        bool on_stdout;  // the usage; else on stderr
        const char* said;
    } cases[] = {
        {{"--help"}, 0, true, ""},
        {{"-h"}, 0, true, ""},
        {{"--help", "store"}, 0, true, ""},
        {{"--verbose", "store"}, 2, false, "unknown option '--verbose'"},
        {{"store", "-x"}, 2, false, "unknown option '-x'"},
        {{}, 2, false, ""},
        {{"a", "b", "c"}, 2, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        fixtures::TempFolder cwd;
        const Outcome r = run(cwd.path(), c.args);
        EXPECT_EQ(r.code, c.code);
        const std::string& usage = c.on_stdout ? r.out : r.err;
        EXPECT_NE(usage.find("usage: "), std::string::npos) << usage;
        EXPECT_NE(usage.find("STORE_FOLDER [PROGRAM_FOLDER]"), std::string::npos) << usage;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        for (const char* name : {"--help", "-h", "store", "--verbose", "-x", "a", "1001.daf"})
            EXPECT_FALSE(exists(cwd.file(name))) << name;
    }
}

// The store and the settings file as before; after "--" a folder may begin
// with "-".
TEST(MakeDemoStore, WritesTheStoreAndTheSettingsIntoTheFoldersGiven) {
    fixtures::TempFolder cwd;
    const std::string program = cwd.file("bin");
    ASSERT_EQ(::mkdir(program.c_str(), 0755), 0);
    const Outcome r = run(cwd.path(), {"demo", "bin"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Demo store written to demo"), std::string::npos) << r.out;
    EXPECT_TRUE(exists(cwd.file("demo/1001.daf")));
    EXPECT_TRUE(exists(cwd.file("demo/cminv01.dat")));
    EXPECT_TRUE(exists(cwd.file("bin/quelmo.ini")));

    const Outcome dashed = run(cwd.path(), {"--", "-store"});
    ASSERT_EQ(dashed.code, 0) << dashed.err;
    EXPECT_TRUE(exists(cwd.file("-store/1001.daf")));
}

}  // namespace
}  // namespace quelmo
