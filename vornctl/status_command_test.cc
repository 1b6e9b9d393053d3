// vornctl status against a status socket served in this process: the exit
// statuses scripts rely on.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "vorncli/status/server.h"
#include "vornctl/commands.h"
#include "vornlib/config.h"

namespace vornctl {
namespace {

namespace fs = std::filesystem;
namespace status = vorncli::status;

// Gives each test a temporary HOME, because RunStatus takes no socket path but derives it from
// $HOME. A test that does not call Serve has no server behind that path.
class StatusCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vornctl.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    // StatusSocketPath only computes a path, so the socket's directory has to exist before Serve.
    ASSERT_EQ(::mkdir((home_ + "/.vorn").c_str(), 0700), 0);
    const char* old = std::getenv("HOME");
    oldHome_ = old ? old : "";
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // The server goes first, while the directory holding its socket still exists.
    server_.reset();
    ::setenv("HOME", oldHome_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  // Serves files() as the open files of a running client.
  void Serve(std::function<std::vector<status::FileFigures>()> files) {
    status::StatusSources s;
    s.files = std::move(files);
    auto server = status::StatusServer::Start(vorn::StatusSocketPath(home_), std::move(s));
    ASSERT_TRUE(server) << server.error().msg;
    server_ = std::move(*server);
  }

  std::string home_;
  std::string oldHome_;
  std::unique_ptr<status::StatusServer> server_;
};

// Status 1 stands for no answer, 2 for a wrong call; --verbose is refused before the socket is
// tried.
TEST_F(StatusCommandTest, WithoutClientOrWithBadArgument) {
  EXPECT_EQ(RunStatus({}), 1);
  EXPECT_EQ(RunStatus({"--wait"}), 1);
  EXPECT_EQ(RunStatus({"--verbose"}), 2);
}

TEST_F(StatusCommandTest, WaitReturnsOnceNothingIsPending) {
  std::atomic<int> asked{0};
  // Pending for the first three answers, then pushed.
  Serve([&] {
    // Answers 1 to 3 report a push in flight and the fourth reports zeros, so --wait must return 0
    // with asked at 4.
    const bool pending = ++asked <= 3;
    return std::vector<status::FileFigures>{{"/f", 2, pending ? 4096u : 0u, pending ? 8192u : 0u, pending ? 1u : 0u, ""}};
  });
  EXPECT_EQ(RunStatus({"--wait"}), 0);
  EXPECT_EQ(asked.load(), 4) << "it asked until nothing was pending, and no longer";
  EXPECT_EQ(RunStatus({}), 0);
  EXPECT_EQ(RunStatus({"--json"}), 0);
}

TEST_F(StatusCommandTest, WaitFailsOnAFailedPushNotBeingRetried) {
  std::atomic<int> asked{0};
  Serve([&] {
    // Retried once (in flight), then left failed.
    const bool retrying = ++asked == 1;
    // The error is set in both answers. In the first, one push in flight makes failedPush pass
    // over the file and --wait polls again; in the second the count is 0, so RunStatus returns 1.
    return std::vector<status::FileFigures>{
        {"/full", 3, 4096, retrying ? 4096u : 0u, retrying ? 1u : 0u, "Disk quota exceeded"}};
  });
  EXPECT_EQ(RunStatus({"--wait"}), 1);
  EXPECT_EQ(asked.load(), 2);
}

}  // namespace
}  // namespace vornctl
