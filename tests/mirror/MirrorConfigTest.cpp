#include "NorvSyncLib/mirror/MirrorConfig.hpp"
#include "testutil/TempHome.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace norv {
namespace {

class MirrorConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("NORV_MIRROR");
        ::unsetenv("NORV_MIRROR_SCHEMA");
        ::unsetenv("NORV_MIRROR_VERIFY");
    }
    void TearDown() override { SetUp(); }

    void writeConfig(const std::string& text, mode_t mode = 0600) {
        const std::string path = home.path() + "/mirror.conf";
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
    }

    std::string failure() {
        try {
            loadMirrorConfig(home.path() + "/mirror.conf");
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "(none)";
    }

    test::TempHome home;
};

TEST_F(MirrorConfigTest, OffUnlessConfiguredAndTheEnvironmentWins) {
    EXPECT_FALSE(loadMirrorConfig(home.path() + "/mirror.conf"));
    writeConfig("# the server at home\nconnection = host=db.home dbname=norv user=ann password=hunter2\n"
                "schema = ann\n");
    auto fromFile = loadMirrorConfig(home.path() + "/mirror.conf");
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->schema, "ann");
    EXPECT_EQ(fromFile->description(), "host db.home, database norv");

    ::setenv("NORV_MIRROR", "postgresql://ann:hunter2@db.example.org:5433/money?sslmode=verify-full", 1);
    auto fromEnvironment = loadMirrorConfig(home.path() + "/mirror.conf");
    ASSERT_TRUE(fromEnvironment);
    EXPECT_EQ(fromEnvironment->schema, "norvsync");
    EXPECT_EQ(fromEnvironment->description(), "host db.example.org, database money");
}

// Every refusal names what to mend and never repeats the password.
TEST_F(MirrorConfigTest, UnusableConfigurationsAreRefusedWithoutTheSecret) {
    writeConfig("connection = host=h password=hunter2\n", 0644);
    EXPECT_NE(failure().find("may be read by other users"), std::string::npos) << failure();
    writeConfig("connection = host=h password=hunter2 colour=blue\n");
    EXPECT_NE(failure().find("cannot be read: invalid connection option \"colour\""), std::string::npos) << failure();
    writeConfig("schema = x\n");
    EXPECT_NE(failure().find("has no connection line"), std::string::npos) << failure();
    writeConfig("connection host=h\n");
    EXPECT_NE(failure().find("line 1: expected connection = ..., schema = ... or verify = SECONDS"), std::string::npos)
        << failure();
    writeConfig("connection = host=h\nverify = soon\n");
    EXPECT_NE(failure().find("line 2: verify must be a number of seconds from 1 to 604800"), std::string::npos) << failure();
    // A longer name cannot make a notification channel (63 bytes): every push would fail.
    writeConfig("connection = host=h\nschema = " + std::string(47, 's') + "\n");
    EXPECT_NE(failure().find("the mirror's schema name is 47 bytes long; at most 46 fit"), std::string::npos) << failure();
    writeConfig("connection = host=h\nschema = " + std::string(46, 's') + "\nverify = 5\n");
    EXPECT_EQ(loadMirrorConfig(home.path() + "/mirror.conf")->verifyEvery, std::chrono::seconds(5));
    writeConfig("connection = host=h password=hunter2 colour=blue\n");
    EXPECT_EQ(failure().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace norv
