// Backup passwords in a real Secret Service: gnome-keyring-daemon on a private session bus of its
// own (dbus-daemon with a configuration that starts nothing on demand), its login keyring unlocked
// with a password given on its standard input, as a desktop session does.
#include "platform/keyring.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"
#include "sample/temp_dir.h"

extern char** environ;

namespace vantori::keyring {
namespace {

namespace fs = std::filesystem;

// The executable `name` on PATH, or none.
std::optional<fs::path> onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= folders.size();) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const fs::path candidate = fs::path(folders.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// A child process started with its standard streams where the caller says.
class Child {
 public:
  struct Streams {
    int in = -1;   // the read end of a pipe for its standard input, or -1 for /dev/null
    int out = -1;  // where its standard output goes, or -1 for /dev/null
    int err = -1;  // likewise for standard error
  };

  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment, Streams streams) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int fds[3] = {streams.in, streams.out, streams.err};
    for (int target = 0; target < 3; ++target) {
      if (fds[target] >= 0) {
        posix_spawn_file_actions_adddup2(&actions, fds[target], target);
      } else {
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      }
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const std::string& each : environment) env.push_back(const_cast<char*>(each.c_str()));
    env.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Its exit status once it ends (-1 when it was killed).
  int wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Ends it, if it is still ours to end.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    wait();
  }
  // It was reaped by someone else (GLib's child watch).
  void forget() { pid_ = -1; }

 private:
  pid_t pid_ = -1;
};

struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = FileDescriptor(fds[0]);
      write = FileDescriptor(fds[1]);
    }
  }
};

std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A private session bus: dbus-daemon with a configuration of its own, listening in `folder` and
// starting no service on demand (so nothing reaches the user's own keyring).
class Bus {
 public:
  Bus(const fs::path& dbusDaemon, const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path config = folder / "session.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir="
                          << folder.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    Pipe out;
    std::vector<std::string> environment;
    for (char** each = environ; *each != nullptr; ++each) environment.emplace_back(*each);
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{dbusDaemon.string(), "--config-file=" + config.string(), "--nofork",
                                 "--print-address=1"},
        environment, Child::Streams{-1, out.write.get(), -1});
    out.write.close();
    // The address is its first line; an end without one is a failure to start.
    std::string line;
    char c = 0;
    while (::read(out.read.get(), &c, 1) == 1 && c != '\n') line += c;
    address_ = line;
  }

  const std::string& address() const { return address_; }
  Child& daemon() { return *daemon_; }

 private:
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

constexpr const char* kSecretsName = "org.freedesktop.secrets";

// Waits (on the bus's events, not a clock) until `name` has an owner on `bus` or `child` ends; a
// guard of a minute stops a hang. True when the name appeared.
bool waitForName(GDBusConnection* bus, const char* name, Child& child, std::string& why) {
  struct State {
    bool appeared = false;
    bool ended = false;
    bool guardFired = false;
  } state;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  const guint watch = g_bus_watch_name_on_connection(
      bus, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) { static_cast<State*>(data)->appeared = true; },
      nullptr, &state, nullptr);
  GSource* ended = g_child_watch_source_new(child.pid());
  GChildWatchFunc onEnd = [](GPid, gint, gpointer data) { static_cast<State*>(data)->ended = true; };
  g_source_set_callback(ended, G_SOURCE_FUNC(onEnd), &state, nullptr);
  g_source_attach(ended, context);
  GSource* guard = g_timeout_source_new_seconds(60);
  g_source_set_callback(
      guard,
      [](gpointer data) -> gboolean {
        static_cast<State*>(data)->guardFired = true;
        return G_SOURCE_REMOVE;
      },
      &state, nullptr);
  g_source_attach(guard, context);
  while (!state.appeared && !state.ended && !state.guardFired) g_main_context_iteration(context, TRUE);
  g_source_destroy(guard);
  g_source_unref(guard);
  g_source_destroy(ended);
  g_source_unref(ended);
  g_bus_unwatch_name(watch);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (state.ended) {
    child.forget();  // reaped by the child watch
    why = "gnome-keyring-daemon ended before it owned " + std::string(name);
  } else if (!state.appeared) {
    why = std::string(name) + " did not appear within a minute";
  }
  return state.appeared;
}

// The private bus and keyring every case uses, started once per process; this process's session
// bus is that bus.
struct Session {
  testing::TempDir dir;
  std::optional<fs::path> dbusDaemon = onPath("dbus-daemon");
  std::optional<fs::path> keyringDaemon = onPath("gnome-keyring-daemon");
  std::unique_ptr<Bus> bus;
  std::unique_ptr<Child> keyring;
  GDBusConnection* connection = nullptr;
  std::string failure;  // why it could not start; empty when it runs

  bool toolsThere() const { return dbusDaemon && keyringDaemon; }

  // The environment of the keyring daemon and of our other processes: folders of their own.
  std::vector<std::string> environment() const {
    std::vector<std::string> out;
    for (char** each = environ; *each != nullptr; ++each) {
      const std::string_view entry(*each);
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_") || entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
        continue;
      }
      out.emplace_back(entry);
    }
    const fs::path home = dir.path() / "home";
    out.push_back("HOME=" + home.string());
    out.push_back("XDG_DATA_HOME=" + (home / ".local" / "share").string());
    out.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    out.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
    out.push_back("XDG_RUNTIME_DIR=" + (dir.path() / "run").string());
    out.push_back("DBUS_SESSION_BUS_ADDRESS=" + (bus ? bus->address() : std::string()));
    return out;
  }

  void start() {
    if (!toolsThere()) return;
    fs::create_directories(dir.path() / "home");
    fs::create_directories(dir.path() / "run");
    fs::permissions(dir.path() / "run", fs::perms::owner_all);
    bus = std::make_unique<Bus>(*dbusDaemon, dir.path() / "bus");
    if (bus->address().empty()) {
      failure = "dbus-daemon printed no address";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    GError* error = nullptr;
    connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection == nullptr) {
      failure = std::string("cannot connect to the private bus: ") + (error != nullptr ? error->message : "?");
      if (error != nullptr) g_error_free(error);
      return;
    }
    // The bus goes before this process does: that must not end it.
    g_dbus_connection_set_exit_on_close(connection, FALSE);

    Pipe in;
    const fs::path log = dir.path() / "keyring.log";
    const FileDescriptor logFile(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    keyring = std::make_unique<Child>(
        std::vector<std::string>{keyringDaemon->string(), "--foreground", "--unlock", "--components=secrets"},
        environment(), Child::Streams{in.read.get(), logFile.get(), logFile.get()});
    in.read.close();
    if (!keyring->started()) {
      failure = "gnome-keyring-daemon did not start";
      return;
    }
    // The login keyring's password, as a session's login hands it over.
    writeAll(in.write.get(), "login password of the test session");
    in.write.close();
    if (!waitForName(connection, kSecretsName, *keyring, failure)) {
      std::ifstream said(log);
      failure += ": " + std::string(std::istreambuf_iterator<char>(said), std::istreambuf_iterator<char>());
    }
  }

  ~Session() {
    secret_service_disconnect();
    if (keyring) keyring->stop();
    if (bus) bus->daemon().stop();
    if (connection != nullptr) g_object_unref(connection);
  }
};

Session* session = nullptr;

class Keyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session = new Session();
    session->start();
  }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
  }
  void SetUp() override {
    if (!session->toolsThere()) {
      GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is missing (scripts/install-deps test installs them)";
    }
    // With the packages there, a keyring that does not start is a failure, never a skip.
    ASSERT_TRUE(session->failure.empty()) << session->failure;
  }

  // What the probe, another process of ours, finds: its exit status and standard error.
  struct Probe {
    int status;
    std::string errors;
  };
  static Probe probe(const std::vector<std::string>& arguments, std::string_view input,
                     std::optional<std::string> busAddress = std::nullopt) {
    std::vector<std::string> argv = {VANTORI_KEYRING_PROBE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = session->environment();
    if (busAddress) {
      for (std::string& each : environment) {
        if (each.starts_with("DBUS_SESSION_BUS_ADDRESS=")) each = "DBUS_SESSION_BUS_ADDRESS=" + *busAddress;
      }
    }
    Pipe in;
    Pipe err;
    Child child(argv, environment, Child::Streams{in.read.get(), -1, err.write.get()});
    in.read.close();
    err.write.close();
    writeAll(in.write.get(), input);
    in.write.close();
    std::string errors = readAll(err.read.get());
    return {child.wait(), std::move(errors)};
  }
};

const BackupEntry kPhone{"00008110-000A1B2C3D4E5F60", "/home/ada/iPhoneBackup/00008110-000A1B2C3D4E5F60"};

TEST_F(Keyring, aPasswordComesBackWholeAndReplacesTheOneBefore) {
  struct Case {
    const char* label;
    std::string password;
  };
  const std::vector<Case> cases = {
      {"plain", "hashcat"},
      {"spaces and letters beyond ASCII", "  correct horse ☃ bätterie  "},
      {"long", std::string(2000, 'x') + "end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(storeBackupPassword(kPhone, c.password), std::nullopt);
    const PasswordLookup found = lookupBackupPassword(kPhone);
    ASSERT_EQ(found.error, std::nullopt) << found.error->message;
    ASSERT_TRUE(found.password);
    EXPECT_EQ(found.password->text(), c.password);
  }
  // Another phone's folder, or the same phone's backup elsewhere, is another entry.
  for (const BackupEntry& other : {BackupEntry{"0000AAAA-OTHER", kPhone.device}, BackupEntry{kPhone.udid, "/mnt/x"}}) {
    SCOPED_TRACE(other.device + " " + other.udid);
    const PasswordLookup found = lookupBackupPassword(other);
    EXPECT_EQ(found.error, std::nullopt);
    EXPECT_FALSE(found.password);
  }
  ASSERT_EQ(clearBackupPassword(kPhone), std::nullopt);
  EXPECT_FALSE(lookupBackupPassword(kPhone).password);
  // Clearing what is not there is no error.
  EXPECT_EQ(clearBackupPassword(kPhone), std::nullopt);
}

// The tray stores it, vantori-export finds it: two processes meet at one entry.
TEST_F(Keyring, anotherProcessFindsTheRememberedPasswordUntilItIsCleared) {
  const std::string password = "open sesame, said the other process";
  ASSERT_EQ(storeBackupPassword(kPhone, password), std::nullopt);
  EXPECT_EQ(probe({"lookup", kPhone.udid, kPhone.device}, password).status, 0);
  EXPECT_EQ(probe({"lookup", kPhone.udid, kPhone.device}, "another password").status, 2);
  EXPECT_EQ(probe({"lookup", kPhone.udid, kPhone.device + "-moved"}, password).status, 1);

  // And what the other process stores, this one finds.
  const Probe stored = probe({"store", kPhone.udid, kPhone.device}, "stored elsewhere");
  ASSERT_EQ(stored.status, 0) << stored.errors;
  const PasswordLookup found = lookupBackupPassword(kPhone);
  ASSERT_TRUE(found.password);
  EXPECT_EQ(found.password->text(), "stored elsewhere");

  ASSERT_EQ(clearBackupPassword(kPhone), std::nullopt);
  EXPECT_EQ(probe({"lookup", kPhone.udid, kPhone.device}, password).status, 1);
}

// A session without a Secret Service (a bus where none runs): every call says so, none hangs or
// pretends to have stored anything.
TEST_F(Keyring, withoutASecretServiceEveryCallSaysSo) {
  EXPECT_TRUE(available());
  Bus empty(*session->dbusDaemon, session->dir.path() / "empty-bus");
  ASSERT_FALSE(empty.address().empty());
  EXPECT_EQ(probe({"available"}, "", empty.address()).status, 1);
  for (const char* command : {"store", "lookup"}) {
    SCOPED_TRACE(command);
    const Probe said = probe({command, kPhone.udid, kPhone.device}, "hashcat", empty.address());
    EXPECT_EQ(said.status, 3);
    EXPECT_TRUE(said.errors.starts_with("vantori-keyring-probe: ")) << said.errors;
    EXPECT_GT(said.errors.size(), std::string_view("vantori-keyring-probe: \n").size()) << said.errors;
  }
  // The real service never saw that store.
  EXPECT_FALSE(lookupBackupPassword(kPhone).password);
}

TEST(KeyringEntry, isTheDeviceFolderHoweverItIsReached) {
  const testing::TempDir dir;
  const fs::path device = dir.path() / "Backups" / "00008110-000A1B2C3D4E5F60";
  fs::create_directories(device);
  fs::create_directory_symlink(dir.path() / "Backups", dir.path() / "link");
  const fs::path real = fs::canonical(device);
  const BackupEntry expected{"00008110-000A1B2C3D4E5F60", real.string()};
  for (const fs::path& spelled : {device, fs::path(device.string() + "/"), dir.path() / "link" / device.filename(),
                                  dir.path() / "Backups" / "." / device.filename()}) {
    SCOPED_TRACE(spelled);
    EXPECT_EQ(backupEntry(spelled), expected);
  }
}

}  // namespace
}  // namespace vantori::keyring
