#include "tessera/maj/paquet.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "base/fsutil.hpp"
#include "support/fake_https.hpp"
#include "support/temp_dir.hpp"
#include "tessera/maj/maj_test_support.hpp"
#include "tessera/maj/manifeste.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace tessera::maj {
namespace {

namespace fs = std::filesystem;
using maj_testing::app_entries;
using maj_testing::make_zip;
using maj_testing::ZipEntry;
using nlohmann::json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

std::string refusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const MajRefusee& e) {
    return e.what();
  }
  return "<accepted>";
}

struct DownloadFixture : ::testing::Test {
  testing_support::TestCertificateAuthority authority;
  testing_support::FakeHttpsServer server{authority};
  TempDir dir;
  void SetUp() override { authority.write_pem(dir / "ca.pem"); }
  std::string url(const std::string& path) { return server.base_url() + path; }
};

TEST_F(DownloadFixture, SizeLimitIsHeldBlockByBlock) {
  // Blocks of one MiB: a package past its announced size is stopped at the first whole
  // block beyond it, and never more than that block reaches the disk.
  constexpr std::uintmax_t mib = 1'048'576;
  const std::string body(2 * mib + 1, 'z');
  server.answer("/paquet.zip", body, 200, "application/zip");
  const fs::path cible = dir / "maj" / "Quillmarsh-2.0.zip";
  struct Case {
    std::int64_t taille;
    std::string outcome;
    std::uintmax_t kept;  // bytes in the file afterwards
  };
  const Case cases[] = {
      {static_cast<std::int64_t>(body.size()), "<accepted>", body.size()},
      {static_cast<std::int64_t>(body.size()) + 1, "<accepted>", body.size()},
      {static_cast<std::int64_t>(2 * mib), "Paquet plus gros qu'annoncé.", 2 * mib},
      {static_cast<std::int64_t>(mib + mib / 2), "Paquet plus gros qu'annoncé.", mib},
      {static_cast<std::int64_t>(mib), "Paquet plus gros qu'annoncé.", mib},
      {static_cast<std::int64_t>(mib - 1), "Paquet plus gros qu'annoncé.", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { telecharger(url("/paquet.zip"), cible, c.taille, dir / "ca.pem"); }), c.outcome)
        << c.taille;
    EXPECT_EQ(fs::file_size(cible), c.kept) << c.taille;
    if (c.outcome == "<accepted>") {
      EXPECT_TRUE(read_file(cible) == body);
    }
  }
}

TEST_F(DownloadFixture, BlocksThatFillInTheMiddleOfAPieceKeepEveryByteInPlace) {
  // Pieces of 1000 bytes never end on a block's edge: the block fills part way through a
  // piece and its rest begins the next block.
  constexpr std::uintmax_t mib = 1'048'576;
  std::string body(2 * mib + 1, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 251) % 256);
  server.route("/pieces.zip", [&body](const testing_support::FakeRequest&) {
    testing_support::FakeResponse answer{200, body, "application/zip"};
    answer.piece = 1000;
    return answer;
  });
  const fs::path cible = dir / "maj" / "Quillmarsh-2.0.zip";
  EXPECT_EQ(refusal([&] { telecharger(url("/pieces.zip"), cible, static_cast<std::int64_t>(body.size()), dir / "ca.pem"); }),
            "<accepted>");
  EXPECT_TRUE(read_file(cible) == body);
  EXPECT_EQ(refusal([&] { telecharger(url("/pieces.zip"), cible, static_cast<std::int64_t>(mib + mib / 2), dir / "ca.pem"); }),
            "Paquet plus gros qu'annoncé.");
  EXPECT_EQ(fs::file_size(cible), mib);
  EXPECT_TRUE(read_file(cible) == body.substr(0, mib));
}

TEST_F(DownloadFixture, APackagePastItsSizeIsNotFetchedToTheEnd) {
  // 64 MiB answered for a package announced under 1 MiB: the transfer stops at the first
  // whole block, so the server never gets the whole body out (what the sockets hold
  // between the two sides is far less than that).
  const std::string body(64 * 1'048'576, 'z');
  const auto sent = std::make_shared<std::atomic<std::size_t>>(0);
  server.route("/gros.zip", [&body, sent](const testing_support::FakeRequest&) {
    testing_support::FakeResponse answer{200, body, "application/zip"};
    answer.piece = 65536;
    answer.sent = sent;
    return answer;
  });
  EXPECT_EQ(refusal([&] { telecharger(url("/gros.zip"), dir / "gros.zip", 1'048'575, dir / "ca.pem"); }),
            "Paquet plus gros qu'annoncé.");
  EXPECT_LT(sent->load(), body.size());
  EXPECT_EQ(fs::file_size(dir / "gros.zip"), 0u);
}

TEST_F(DownloadFixture, ADiskThatRefusesTheBytesIsAnIoErrorNamingTheFile) {
  // /dev/full takes the opening and refuses every write: the first whole block fails it,
  // the transfer stops there, and the failure says the file could not be written, not that
  // the network failed.
  const std::string body(64 * 1'048'576, 'z');
  const auto sent = std::make_shared<std::atomic<std::size_t>>(0);
  server.route("/paquet.zip", [&body, sent](const testing_support::FakeRequest&) {
    testing_support::FakeResponse answer{200, body, "application/zip"};
    answer.piece = 65536;
    answer.sent = sent;
    return answer;
  });
  const fs::path full("/dev/full");
  ASSERT_TRUE(fs::exists(full));
  std::string message;
  try {
    telecharger(url("/paquet.zip"), full, static_cast<std::int64_t>(body.size()), dir / "ca.pem");
  } catch (const MajIoError& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "impossible d'écrire /dev/full");
  EXPECT_LT(sent->load(), body.size());
  // A package smaller than a block reaches the disk only when the file is closed.
  server.answer("/petit.zip", "abc", 200, "application/zip");
  message.clear();
  try {
    telecharger(url("/petit.zip"), full, 3, dir / "ca.pem");
  } catch (const MajIoError& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "impossible d'écrire /dev/full");
}

TEST_F(DownloadFixture, NetworkFailuresAreIoErrors) {
  EXPECT_THROW(telecharger(url("/absent.zip"), dir / "x.zip", 10, dir / "ca.pem"), MajIoError);
  testing_support::TestCertificateAuthority other("Other");
  other.write_pem(dir / "other.pem");
  server.answer("/p.zip", "abc");
  EXPECT_THROW(telecharger(url("/p.zip"), dir / "x.zip", 10, dir / "other.pem"), MajIoError);
  EXPECT_THROW(telecharger(testing_support::refused_url() + "/p.zip", dir / "x.zip", 10, dir / "ca.pem"), MajIoError);
  EXPECT_NO_THROW(telecharger(url("/p.zip"), dir / "x.zip", 10, dir / "ca.pem"));
}

// A declared size of zero or below lets no byte through; exactly the declared size passes.
TEST_F(DownloadFixture, ASizeOfZeroOrLessTakesNoByte) {
  server.answer("/un.zip", "z", 200, "application/zip");
  server.answer("/vide.zip", "", 200, "application/zip");
  const fs::path cible = dir / "maj" / "Quillmarsh-2.0.zip";
  const struct {
    std::string path;
    std::int64_t taille;
    std::string outcome;
  } cases[] = {
      {"/un.zip", -1, "Paquet plus gros qu'annoncé."},
      {"/un.zip", 0, "Paquet plus gros qu'annoncé."},
      {"/un.zip", 1, "<accepted>"},
      {"/vide.zip", -1, "<accepted>"},
      {"/vide.zip", 0, "<accepted>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.taille));
    EXPECT_EQ(refusal([&] { telecharger(url(c.path), cible, c.taille, dir / "ca.pem"); }), c.outcome);
  }
}

// A server that takes the connection and never answers fails the download once the time
// given has passed, instead of holding the check for curl's own minutes.
TEST_F(DownloadFixture, AServerThatNeverAnswersFailsTheDownload) {
  testing_support::SilentServer silent;
  EXPECT_THROW(telecharger(silent.base_url() + "/paquet.zip", dir / "x.zip", 10, dir / "ca.pem", 1), MajIoError);
}

// A server that takes the request and then says nothing more fails the download once the
// time given has passed: a check is never held for good by a server that stalls.
TEST_F(DownloadFixture, AServerThatStopsAnsweringFailsTheDownload) {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  server.route("/muet.zip", [&](const testing_support::FakeRequest&) {
    std::unique_lock lock(m);
    // The bound only ends the server's wait when the download waits for ever.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    return testing_support::FakeResponse{200, "abc", "application/zip"};
  });
  EXPECT_THROW(telecharger(url("/muet.zip"), dir / "x.zip", 10, dir / "ca.pem", 1), MajIoError);
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
}

AnnouncedPackage manifest_for(const fs::path& zip, const std::string& version) {
  return announced_package(
      json{{"version", version}, {"sha256", base::fsutil::sha256_file(zip)}, {"taille", fs::file_size(zip)}});
}

TEST(Preparer, PackagesAcceptedAndRefused) {
  TempDir dir;
  const std::string id = "app.quillmarsh.test";
  auto with = [](std::vector<ZipEntry> base, std::vector<ZipEntry> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string outcome;
  };
  // Some packers list a folder's files before the folder, or never list the folder.
  auto files_first = [](std::vector<ZipEntry> entries) {
    std::rotate(entries.begin(), entries.begin() + 1, entries.end());
    return entries;
  };
  const Case cases[] = {
      {"one app", app_entries("Quillmarsh", "2.1"), "<accepted>"},
      {"files before their folder", files_first(app_entries("Quillmarsh", "2.1")), "<accepted>"},
      {"app and a text file", with(app_entries("Quillmarsh", "2.1"), {{"LISEZMOI.txt", "x"}}), "<accepted>"},
      {"two apps", with(app_entries("Quillmarsh", "2.1"), app_entries("Autre", "2.1")),
       "Le paquet ne contient pas une seule app."},
      {"only files", {{"quillmarsh", "x", 0755}}, "Le paquet ne contient pas une seule app."},
      {"app one folder down", app_entries("dist/Quillmarsh", "2.1"), "Le paquet n'est pas Quillmarsh."},
      {"other identifier", app_entries("Quillmarsh", "2.1", "org.other.app"), "Le paquet n'est pas Quillmarsh."},
      {"no program",
       {{"Q/", ""}, {"Q/VERSION", "2.1"}, {"Q/APP_ID", "app.quillmarsh.test"}},
       "Le paquet n'est pas Quillmarsh."},
      {"other version", app_entries("Quillmarsh", "2.2"), "La version du paquet n'est pas celle annoncée."},
      {"absolute name", with(app_entries("Quillmarsh", "2.1"), {{"/etc/evil", "x"}}),
       "Paquet impossible à décompresser."},
      {"parent folder", with(app_entries("Quillmarsh", "2.1"), {{"Quillmarsh/../../evil", "x"}}),
       "Paquet impossible à décompresser."},
      {"parent folder as the first entry", with({{"Quillmarsh/../../evil", "x"}}, app_entries("Quillmarsh", "2.1")),
       "Paquet impossible à décompresser."},
      {"parent folder as the first part of a name", with(app_entries("Quillmarsh", "2.1"), {{"../evil", "x"}}),
       "Paquet impossible à décompresser."},
      {"link", with(app_entries("Quillmarsh", "2.1"), {{"Quillmarsh/lien", "/etc/passwd", 0120777}}),
       "Paquet impossible à décompresser."},
      {"file and folder of one name",
       with(app_entries("Quillmarsh", "2.1"), {{"Quillmarsh/x", "a"}, {"Quillmarsh/x/", ""}}),
       "Paquet impossible à décompresser."},
      {"fifo", with(app_entries("Quillmarsh", "2.1"), {{"Quillmarsh/tube", "", 010644}}),
       "Paquet impossible à décompresser."},
      {"backslash in a name", with(app_entries("Quillmarsh", "2.1"), {{"Quillmarsh\\..\\evil", "x"}}),
       "Paquet impossible à décompresser."},
      {"parent folder last", with(app_entries("Quillmarsh", "2.1"), {{"Quillmarsh/static/..", "x"}}),
       "Paquet impossible à décompresser."},
      {"dots inside a name", with(app_entries("Quillmarsh", "2.1"), {{"Quillmarsh/..notes", "x"}}), "<accepted>"},
      {"no mode recorded", with(app_entries("Quillmarsh", "2.1"), {{"Quillmarsh/LISEZMOI.txt", "x", 0, true}}),
       "<accepted>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path zip = dir / "paquet.zip";
    make_zip(zip, c.entries);
    fs::path app;
    EXPECT_EQ(refusal([&] { app = preparer(manifest_for(zip, "2.1"), zip, dir / "maj", id); }), c.outcome);
    if (c.outcome == "<accepted>") {
      EXPECT_EQ(app, dir / "maj" / "extrait" / "Quillmarsh");
      EXPECT_EQ(read_file(app / "VERSION"), "2.1\n");
      EXPECT_TRUE((fs::status(app / "quillmarsh").permissions() & fs::perms::owner_exec) != fs::perms::none);
    }
    EXPECT_FALSE(fs::exists(dir / "evil"));
    EXPECT_FALSE(fs::exists(dir / "maj" / "evil"));
  }
  // An application that names no identifier is never taken for ours, even by a build
  // that has none either.
  make_zip(dir / "sans-id.zip", app_entries("Quillmarsh", "2.1", ""));
  EXPECT_EQ(refusal([&] { preparer(manifest_for(dir / "sans-id.zip", "2.1"), dir / "sans-id.zip", dir / "maj", ""); }),
            "Le paquet n'est pas Quillmarsh.");
  // A digest other than the manifest's, and garbage that is no zip.
  const fs::path zip = dir / "paquet.zip";
  make_zip(zip, app_entries("Quillmarsh", "2.1"));
  AnnouncedPackage m = manifest_for(zip, "2.1");
  m.sha256 = std::string(64, '0');
  EXPECT_EQ(refusal([&] { preparer(m, zip, dir / "maj", id); }), "Empreinte SHA-256 du paquet incorrecte.");
  write_file(dir / "garbage.zip", "not a zip at all");
  EXPECT_EQ(refusal([&] { preparer(manifest_for(dir / "garbage.zip", "2.1"), dir / "garbage.zip", dir / "maj", id); }),
            "Paquet impossible à décompresser.");
  // An archive of no entry (its end record alone) unpacks to nothing: there is no app in it.
  write_file(dir / "vide.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_EQ(refusal([&] { preparer(manifest_for(dir / "vide.zip", "2.1"), dir / "vide.zip", dir / "maj", id); }),
            "Le paquet ne contient pas une seule app.");
  // The unpacked size is bounded by what the caller allows.
  make_zip(zip, {{"Q/", ""}, {"Q/big", std::string(4096, 'a')}});
  fs::create_directories(dir / "small");
  EXPECT_EQ(refusal([&] { extract(zip, dir / "small", 4000); }), "Paquet impossible à décompresser.");
  EXPECT_FALSE(fs::exists(dir / "small" / "Q" / "big"));
}

TEST(Preparer, UnpackedFilesKeepOnlyTheirReadAndExecuteBits) {
  TempDir dir;
  const fs::path zip = dir / "paquet.zip";
  make_zip(zip, {{"Q/", ""},
                 {"Q/program", "x", 0100755},
                 {"Q/setuid", "x", 0104777},
                 {"Q/plain", "x", 0100644}});
  fs::create_directories(dir / "out");
  extract(zip, dir / "out", 1000);
  const auto mode = [&](const char* name) {
    return static_cast<unsigned>(fs::status(dir / "out" / "Q" / name).permissions() & fs::perms::mask);
  };
  EXPECT_EQ(mode("program"), 0755u);
  EXPECT_EQ(mode("setuid"), 0755u);  // no set-user-id, no writing by others
  EXPECT_EQ(mode("plain"), 0644u);
}

// A folder of no file still unpacks, and a file the packer recorded no mode for gets the
// mode any new file of this user gets, never none at all.
TEST(Preparer, EmptyFoldersAndFilesWithoutAModeUnpackAsUsable) {
  TempDir dir;
  const fs::path zip = dir / "paquet.zip";
  make_zip(zip, {{"Q/", ""}, {"Q/logs/", "", 0755}, {"Q/LISEZMOI.txt", "lis-moi", 0, true}});
  fs::create_directories(dir / "out");
  extract(zip, dir / "out", 1000);
  EXPECT_TRUE(fs::is_directory(dir / "out" / "Q" / "logs"));
  EXPECT_EQ(read_file(dir / "out" / "Q" / "LISEZMOI.txt"), "lis-moi");
  write_file(dir / "neuf.txt", "x");
  EXPECT_EQ(fs::status(dir / "out" / "Q" / "LISEZMOI.txt").permissions(), fs::status(dir / "neuf.txt").permissions());
}

// Files may be no larger than `limit` bytes for as long as it lives; a write past it fails
// with EFBIG instead of ending the process, as on a disk that refuses the bytes.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int);
};

// A small file waits in the stream's buffer until it is closed: a disk that refuses it
// then is a failure naming the file, never a package reported unpacked with a cut file.
TEST(Preparer, AFileTheDiskRefusesWhenItIsClosedIsAnIoErrorNamingIt) {
  TempDir dir;
  const fs::path zip = dir / "paquet.zip";
  make_zip(zip, {{"Q/", ""}, {"Q/petit", "abc"}, {"Q/gros", std::string(1000, 'a')}});
  fs::create_directories(dir / "out");
  std::string message = "<accepted>";
  {
    FileSizeLimit limit(100);
    try {
      extract(zip, dir / "out", 10'000);
    } catch (const MajIoError& e) {
      message = e.what();
    }
  }
  EXPECT_EQ(message, "impossible d'écrire " + (dir / "out" / "Q/gros").string());
  EXPECT_EQ(read_file(dir / "out" / "Q" / "petit"), "abc");
}

TEST(BatchLockForInstall, TakenWithoutWaiting) {
  TempDir dir;
  {
    rbbatch::BatchLock batch(dir / "journaux");
    EXPECT_EQ(prendre_verrou_lots(dir / "journaux"), nullptr);
  }
  auto held = prendre_verrou_lots(dir / "journaux");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(prendre_verrou_lots(dir / "journaux"), nullptr);
  EXPECT_THROW(rbbatch::BatchLock(dir / "journaux"), rbwrite::WriteRefused);
  EXPECT_EQ(dossier_journaux(), rbwrite::journal_dir(rbwrite::BACKUP_DIR()));
}

TEST(Writable, FolderAndApplication) {
  TempDir dir;
  fs::create_directories(dir / "Apps" / "Quillmarsh");
  EXPECT_TRUE(inscriptible(dir / "Apps" / "Quillmarsh"));
  if (::geteuid() != 0) {  // root writes everywhere
    fs::permissions(dir / "Apps", fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_FALSE(inscriptible(dir / "Apps" / "Quillmarsh"));
    fs::permissions(dir / "Apps", fs::perms::owner_write, fs::perm_options::add);
  }
  EXPECT_FALSE(inscriptible(dir / "Apps" / "absent"));
}

// ---------------------------------------------------------------------------
// The installer script on temporary folders, with failing tools put first on PATH.

struct InstallerFixture : ::testing::Test {
  TempDir dir;
  fs::path apps, cible, nouvelle, dossier, tools;

  void SetUp() override {
    apps = dir / "Mes \"apps\" d'été";
    cible = apps / "Quillmarsh";
    dossier = dir / "maj 'dossier'";
    nouvelle = dossier / "extrait" / "Quillmarsh";
    tools = dir / "outils";
    make_app(cible, "1.0");
    make_app(nouvelle, "2.0");
    fs::create_directories(tools);
  }
  void make_app(const fs::path& app, const std::string& version) {
    // The program notes that it was started again, in the folder of the run.
    // It first talks on both of its streams, which the installer's log must not take, and
    // which must take what it says: a stream that refuses it is noted too.
    write_file(app / "quillmarsh", "#!/bin/sh\nnotes=\"$(dirname \"$0\")/../relance.txt\"\n"
                                   "echo bavard || echo \"sortie refusée\" >> \"$notes\"\n"
                                   "echo bavard >&2 || echo \"erreurs refusées\" >> \"$notes\"\n"
                                   "echo " + version + " >> \"$notes\"\n");
    fs::permissions(app / "quillmarsh", fs::perms::owner_all);
    write_file(app / "VERSION", version + "\n");
  }
  // A tool that fails when one of its arguments ends with `suffix`, else runs the real one.
  void failing_tool(const std::string& name, const std::string& pattern) {
    write_file(tools / name, "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in " + pattern + ") echo \"" + name +
                                 " refusé\" >&2; exit 1;; esac; done\nexec /usr/bin/env PATH=/usr/bin:/bin " + name +
                                 " \"$@\"\n");
    fs::permissions(tools / name, fs::perms::owner_all);
  }
  // Runs the script with `waits` pauses of `pause` seconds (nullptr: its own defaults); a
  // `sleep` of the test's own stops it past the pauses it was given, unless the test put
  // another there.
  int run(pid_t wait_for, bool rouvrir, const char* waits = "3", const char* pause_length = "0.1") {
    if (!fs::exists(tools / "sleep")) maj_testing::pause_guard(tools, waits ? std::atoi(waits) : 120, true);
    fs::remove(dir / "pauses.txt");
    const std::string path = tools.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    testing_support::ScopedEnv env_path("PATH", path.c_str());
    testing_support::ScopedEnv env_waits("QUILLMARSH_INSTALL_WAITS", waits);
    testing_support::ScopedEnv env_pause("QUILLMARSH_INSTALL_PAUSE", pause_length);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t child = lancer_remplacement(cible, nouvelle, dossier, wait_for, rouvrir);
    // The reopened program runs detached and outlives the script. As the subreaper of the
    // script's descendants, this process gets it once the script has ended and waits for it
    // to end too: no reopening leaves nothing to wait for.
    int status = 0;
    ::waitpid(child, &status, 0);
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string log() { return read_file(dossier / "installation.log"); }
  static pid_t ended_process() {
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    ::waitpid(p, nullptr, 0);
    return p;
  }
};

TEST_F(InstallerFixture, ReplacesTheFolderAndReopens) {
  EXPECT_EQ(run(ended_process(), true), 0);
  EXPECT_EQ(read_file(cible / "VERSION"), "2.0\n");
  EXPECT_FALSE(fs::exists(nouvelle));
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), {}), 2);  // the folder and relance.txt
  EXPECT_EQ(read_file(apps / "relance.txt"), "2.0\n");
  EXPECT_NE(log().find("mise à jour de " + cible.string()), std::string::npos);
  EXPECT_NE(log().find("installée"), std::string::npos);
  EXPECT_EQ(read_file(dossier / "installer.sh"), std::string(SCRIPT));
}

// The log holds what the script and its tools said, and nothing of the program it starts
// again nor of its checks on the old process.
TEST_F(InstallerFixture, TheLogHoldsWhatTheToolsSaidAndNothingElse) {
  EXPECT_EQ(run(ended_process(), true), 0);
  std::string rest = log();
  ASSERT_NE(rest.find('\n'), std::string::npos);
  EXPECT_EQ(rest.substr(rest.find('\n') + 1), "installée\n");
  EXPECT_NE(rest.find("mise à jour de " + cible.string() + "\n"), std::string::npos);

  fs::remove(dossier / "installation.log");
  failing_tool("cp", "*.nouvelle-*");
  EXPECT_EQ(run(ended_process(), true), 1);
  EXPECT_EQ(log().substr(log().find('\n') + 1), "cp refusé\néchec : copie, retour à l'ancienne\n");
}

TEST_F(InstallerFixture, EachStageRollsBack) {
  struct Case {
    std::string stage, tool, pattern;
  };
  const Case cases[] = {
      {"copie", "cp", "*.nouvelle-*"},
      {"signature après copie", "diff", "*.nouvelle-*"},
      {"mise de côté", "mv", "*.ancienne-*"},
      {"mise en place", "mv", "*.nouvelle-*"},
      {"signature en place", "diff", "*été/Quillmarsh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    fs::remove_all(tools);
    fs::create_directories(tools);
    fs::remove(apps / "relance.txt");
    fs::remove(dossier / "installation.log");
    failing_tool(c.tool, c.pattern);
    EXPECT_EQ(run(ended_process(), c.stage != "copie"), 1);
    EXPECT_EQ(read_file(cible / "VERSION"), "1.0\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(apps), {}), c.stage != "copie" ? 2 : 1);
    EXPECT_NE(log().find("échec : " + c.stage + ", retour à l'ancienne"), std::string::npos) << log();
    EXPECT_EQ(fs::exists(apps / "relance.txt"), c.stage != "copie");
    EXPECT_TRUE(fs::exists(nouvelle));
  }
}

TEST_F(InstallerFixture, ProgramThatDoesNotEndChangesNothing) {
  EXPECT_EQ(run(::getpid(), true), 1);
  EXPECT_NE(log().find("l'app ne s'est pas fermée : rien n'est fait"), std::string::npos);
  EXPECT_EQ(read_file(cible / "VERSION"), "1.0\n");
  EXPECT_FALSE(fs::exists(apps / "relance.txt"));
}

TEST_F(InstallerFixture, NoReopeningWhenNotAsked) {
  EXPECT_EQ(run(ended_process(), false), 0);
  ::usleep(100'000);
  EXPECT_EQ(read_file(cible / "VERSION"), "2.0\n");
  EXPECT_FALSE(fs::exists(apps / "relance.txt"));
}

// The script outlives the program it replaces: it runs in a session of its own and holds
// none of the program's files (its batch lock, its sockets), even one opened without
// close-on-exec.
TEST_F(InstallerFixture, TheScriptRunsInASessionOfItsOwnHoldingNoneOfOurFiles) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  testing_support::ScopedEnv waits("QUILLMARSH_INSTALL_WAITS", "600");
  testing_support::ScopedEnv pause("QUILLMARSH_INSTALL_PAUSE", "0.1");
  // Our standard input is the pipe while the script starts: the script's must not be.
  const int saved_input = ::dup(0);
  ASSERT_GE(saved_input, 0);
  ::dup2(pipe_fds[0], 0);
  const pid_t child = lancer_remplacement(cible, nouvelle, dossier, ::getpid(), false);
  ::dup2(saved_input, 0);
  ::close(saved_input);
  // It waits for this process to end, so it is there to be looked at.
  const fs::path fds = fs::path("/proc") / std::to_string(child) / "fd";
  EXPECT_EQ(::getsid(child), child);
  EXPECT_NE(::getsid(child), ::getsid(0));
  EXPECT_FALSE(fs::exists(fds / std::to_string(pipe_fds[1])));
  EXPECT_EQ(fs::read_symlink(fds / "0"), "/dev/null");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(read_file(cible / "VERSION"), "1.0\n");
}

// The script says nothing on the program's streams, which it outlives: a log it cannot open
// ends it with the shell's complaint, and that complaint reaches none of them.
TEST_F(InstallerFixture, TheScriptSaysNothingOnOurStreams) {
  fs::create_directories(dossier / "installation.log");
  const pid_t ended = ended_process();
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
  const int saved_out = ::dup(1);
  const int saved_err = ::dup(2);
  ASSERT_GE(saved_out, 0);
  ASSERT_GE(saved_err, 0);
  std::fflush(nullptr);
  ::dup2(pipe_fds[1], 1);
  ::dup2(pipe_fds[1], 2);
  pid_t child = -1;
  try {
    child = lancer_remplacement(cible, nouvelle, dossier, ended, false);
  } catch (const std::system_error&) {
  }
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  char said[512];
  const ssize_t n = ::read(pipe_fds[0], said, sizeof said);
  EXPECT_LE(n, 0) << std::string(said, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(InstallerFixture, AScriptThatCannotBeWrittenStartsNothing) {
  EXPECT_THROW(lancer_remplacement(cible, nouvelle, dir / "absent", ::getpid(), false), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

// A disk that refuses the script's bytes is a failure, never a cut script started.
TEST_F(InstallerFixture, AScriptTheDiskRefusesWhenItIsClosedStartsNothing) {
  ASSERT_GT(SCRIPT.size(), 100u);
  int code = 0;
  {
    FileSizeLimit limit(100);
    try {
      lancer_remplacement(cible, nouvelle, dossier, ::getpid(), false);
    } catch (const std::system_error& e) {
      code = e.code().value();
    }
  }
  EXPECT_EQ(code, EFBIG);
  EXPECT_FALSE(fs::exists(dossier / "installation.log"));
}

// Each pause is counted by a `sleep` of our own put first on PATH: the script waits exactly
// the number of pauses it is given, each of the length it is given, then gives up; given
// none, 120 pauses of half a second (a minute).
TEST_F(InstallerFixture, AProgramThatDoesNotEndIsWaitedForEachPauseGiven) {
  maj_testing::pause_guard(tools, 3, false);
  EXPECT_EQ(run(::getpid(), true), 1);
  EXPECT_EQ(read_file(dir / "pauses.txt"), "0.1\n0.1\n0.1\n");
  EXPECT_EQ(read_file(cible / "VERSION"), "1.0\n");

  maj_testing::pause_guard(tools, 120, false);
  EXPECT_EQ(run(::getpid(), true, nullptr, nullptr), 1);
  std::string minute;
  for (int i = 0; i < 120; ++i) minute += "0.5\n";
  EXPECT_EQ(read_file(dir / "pauses.txt"), minute);
  EXPECT_EQ(read_file(cible / "VERSION"), "1.0\n");
  EXPECT_EQ(log().find("pause de trop"), std::string::npos) << log();
}

}  // namespace
}  // namespace tessera::maj
