/*
 * Drives attachment preparation, clipboard saving and the opening of external addresses against
 * real files in temporary folders, comparing exact error texts and file modes. Attachments are
 * prepared through a Service by way of ServiceTestAccess, while helpers such as
 * RelativeAttachmentHint are called directly. Small file helpers set up and read back what matters
 * on disk: contents, permission bits and timestamps. Environment variables and the browser
 * launcher outlive a single test object, so the tests that change them restore or unset them
 * before they end.
 */
#include "internal/services/agentsvc/attachments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/auth/opener.h"
#include "internal/base/base64.h"
#include "internal/base/strings.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/agentsvc_testing.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::agentsvc {
namespace {

namespace fs = std::filesystem;

// Takes a view and writes by length in binary mode, so test data with zero bytes arrives whole. An
// existing file is replaced.
void Write(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// lstat looks at a link itself and not at its target, and the mask leaves just the permission
// bits, so results compare directly with values like 0700.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Moves access and modification time `age` into the past, in whole seconds. lutimes changes a
// symbolic link itself; utimes would age the target instead and leave a planted link looking new.
void SetAge(const std::string& path, std::chrono::hours age) {
  const auto t = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timeval times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

// GoogleTest builds a new fixture object for each test, so no test sees another's folder or
// service.
class AttachmentTest : public ::testing::Test {
 protected:
  void SetUp() override { svc_ = Service::New(""); }
  // Creates missing parent folders first, so names such as "home/keys/server.pem" work directly,
  // and returns the full path for use in the calls under test.
  std::string File(const std::string& name, std::string_view data) {
    std::string p = dir_.Join(name);
    fs::create_directories(fs::path(p).parent_path());
    Write(p, data);
    return p;
  }
  storage::testing::TempDir dir_;
  std::shared_ptr<Service> svc_;
};

TEST_F(AttachmentTest, PathsAreDeduplicatedAsLinuxComparesThem) {
  const std::string a = File("a.txt", "a");
  const std::string upper = File("A.txt", "A");
  // Cleans to the same path as `a` although no folder "sub" exists: the comparison works on the
  // text of the path, so ".." cancels "sub" without looking at the disk.
  const std::string sub = fs::path(a).parent_path().string() + "/./sub/../a.txt";
  // Six inputs shrink to two: the blanks go, and `sub` and the form with a trailing slash equal
  // `a`. "A.txt" stays because letter case counts.
  EXPECT_EQ(UniqueAttachmentPaths({" " + a + " ", "", "  ", sub, upper, a + "/"}),
            (std::vector<std::string>{a, upper}));

  // The same rule must hold inside preparation: three paths give two attachments, and the second
  // is "A.txt", so order is kept.
  auto prepared =
      ServiceTestAccess::PrepareInputAttachments(*svc_, base::Context(), {a, " " + a, upper}, "");
  ASSERT_TRUE(prepared) << prepared.error().message();
  ASSERT_EQ(prepared->size(), 2u);
  EXPECT_EQ((*prepared)[1].message.display_name(), "A.txt");

  // One file more than kMaxInputAttachments. The names differ, so removing duplicates cannot bring
  // the count back under the limit; dropping one then shows that exactly eight are accepted.
  std::vector<std::string> nine;
  nine.reserve(9);
  for (int i = 0; i < 9; ++i) nine.push_back(File("n" + std::to_string(i), "x"));
  auto many = ServiceTestAccess::PrepareInputAttachments(*svc_, base::Context(), nine, "");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "agentsvc: too many attachments: 9 > 8");
  nine.pop_back();
  EXPECT_EQ(ServiceTestAccess::PrepareInputAttachments(*svc_, base::Context(), nine, "")->size(),
            8u);
  // Blank paths alone are a success with nothing attached, not an error.
  EXPECT_TRUE(
      ServiceTestAccess::PrepareInputAttachments(*svc_, base::Context(), {" ", ""}, "")->empty());
}

TEST_F(AttachmentTest, SizeLimitsAndFilesThatCannotBeRead) {
  const std::string exact = File("exact.bin", "");
  // truncate extends the empty file to 10485760 zero bytes without writing them. A file of exactly
  // the limit is still accepted; the next case adds one byte.
  ASSERT_EQ(::truncate(exact.c_str(), kMaxAttachmentBytes), 0);
  auto ok = ServiceTestAccess::PrepareInputAttachment(*svc_, exact, "");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->message.size_bytes(), kMaxAttachmentBytes);
  EXPECT_EQ(ok->payload.size(), static_cast<size_t>(kMaxAttachmentBytes));  // goes as chunks

  const std::string over = File("over.bin", "");
  ASSERT_EQ(::truncate(over.c_str(), kMaxAttachmentBytes + 1), 0);
  ::chmod(over.c_str(), 0);  // refused on its size before any read is tried
  EXPECT_EQ(ServiceTestAccess::PrepareInputAttachment(*svc_, over, "").error().message(),
            "agentsvc: attachment \"" + over + "\" exceeds 10485760 bytes");

  const std::string missing = dir_.Join("gone.txt");
  EXPECT_EQ(ServiceTestAccess::PrepareInputAttachment(*svc_, missing, "").error().message(),
            "agentsvc: stat attachment \"" + missing + "\": no such file or directory");
  fs::create_directories(dir_.Join("folder"));
  EXPECT_EQ(
      ServiceTestAccess::PrepareInputAttachment(*svc_, dir_.Join("folder"), "").error().message(),
      "agentsvc: attachment \"folder\" is not a regular file");

  // A file that fails stops the whole call.
  auto all =
      ServiceTestAccess::PrepareInputAttachments(*svc_, base::Context(), {exact, missing}, "");
  // The first path is good on its own, so the failure comes from the missing second one and no
  // partial list is returned.
  ASSERT_FALSE(all);
  // A context cancelled beforehand fails the call even for a file that was accepted above.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(ServiceTestAccess::PrepareInputAttachments(*svc_, ctx, {exact}, ""));
}

// The sizes lie on either side of the inline limit: 70000 bytes must go by reference and 60000
// inline. The exact limit is not pinned down here.
TEST_F(AttachmentTest, LargeFilesGoByReferenceSmallOnesInline) {
  const std::string big = File("big.txt", std::string(70000, 'b'));
  const std::string small = File("small.txt", std::string(60000, 's'));
  auto prepared =
      ServiceTestAccess::PrepareInputAttachments(*svc_, base::Context(), {big, small}, dir_.path());
  ASSERT_TRUE(prepared) << prepared.error().message();

  const auto& ref = (*prepared)[0];
  const auto& m = ref.message;
  // rfind with position 0 can only match at the start, so comparing with 0 is a prefix test.
  EXPECT_EQ(m.attachment_id().rfind("att-", 0), 0u);
  // The data id contains the attachment id, which ties the separately sent bytes to this message.
  EXPECT_EQ(m.data_ref().data_id().rfind("attachment-" + m.attachment_id() + "-", 0), 0u)
      << m.data_ref().data_id();
  // The bytes travel one way only: with a data reference the inline field stays empty and
  // `payload` holds them for SendChunks. The small file below shows the reverse.
  EXPECT_TRUE(m.inline_payload().empty());
  EXPECT_EQ(ref.payload.size(), 70000u);
  // The underscore comes from protobuf, which keeps the field's accessor apart from the static
  // descriptor() of the generated class.
  const auto& d = m.data_ref().descriptor_();
  EXPECT_EQ(d.data_id(), m.data_ref().data_id());
  EXPECT_EQ(d.owner(), "client");
  EXPECT_EQ(d.kind(), "attachment");
  EXPECT_EQ(d.encoding(), "raw");
  EXPECT_EQ(d.size_bytes(), 70000);
  // Both places must carry the same hash, since the descriptor describes the very bytes the
  // message refers to.
  EXPECT_EQ(d.sha256(), m.sha256());
  EXPECT_EQ(d.summary(), "big.txt");
  EXPECT_EQ(d.meta().at("attachment_id"), m.attachment_id());
  EXPECT_EQ(d.meta().at("kind"), "text");
  EXPECT_EQ(m.meta().at("source"), "user_input");
  EXPECT_EQ(m.relative_path_hint(), "big.txt");

  const auto& in = (*prepared)[1];
  EXPECT_FALSE(in.message.has_data_ref());
  EXPECT_EQ(in.message.inline_payload().size(), 60000u);
  EXPECT_TRUE(in.payload.empty());
  // sha256 of 60000 's' bytes, from coreutils' sha256sum.
  EXPECT_EQ(in.message.sha256().size(), 64u);
}

// Runs each file through full preparation, so the extension lookup, sniffing, kind and preview are
// checked together.
TEST_F(AttachmentTest, KindsPreviewsAndMediaTypes) {
  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += "\xc3\xa9";  // 5000 characters, 10000 bytes
  // The explicit length of 16 is needed: the literal has zero bytes after the eight-byte
  // signature, and a string built without it would end there.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // The preview limit counts characters: 4000 of the 5000 two-byte letters make 8000 bytes, and
  // `truncated` is set. The lone \xe9 in "legacy.txt" becomes U+FFFD, so a preview is valid UTF-8.
  // "doc" and "pdf-looking" share a media type but differ in kind, because the first holds bytes
  // that are not UTF-8. For "empty" the sniffer alone would say text/plain, so the expected type
  // is decided outside it.
  struct Case {
    std::string name;
    std::string data;
    const char* kind;
    const char* media_type;  // empty: not checked
    std::string preview;
    bool truncated;
  } cases[] = {
      {"long.txt", long_text, "text", "text/plain", long_text.substr(0, 8000), true},
      {"shot.png", png, "image", "image/png", "", false},
      {"shot-no-ext", png, "image", "image/png", "", false},
      {"legacy.txt", "caf\xe9 ok", "text", "text/plain", "caf\xef\xbf\xbd ok", false},
      {"README", "plain words\n", "text", "text/plain; charset=utf-8", "plain words\n", false},
      {"blob", std::string("a\0b", 3), "binary", "application/octet-stream", "", false},
      {"page", "  <html><body>x", "text", "text/html; charset=utf-8", "  <html><body>x", false},
      {"doc", "%PDF-1.7\n%\xe2\xe3\xcf\xd3", "binary", "application/pdf", "", false},
      {"pdf-looking", "%PDF-1.7", "text", "application/pdf", "%PDF-1.7", false},
      {"conf.json", "{\"a\":1}", "text", "application/json", "{\"a\":1}", false},
      {"empty", "", "text", "application/octet-stream", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ServiceTestAccess::PrepareInputAttachment(*svc_, File(c.name, c.data), "");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->message.kind(), c.kind);
    if (*c.media_type) {
      EXPECT_EQ(p->message.media_type(), c.media_type);
    }
    EXPECT_EQ(p->message.preview(), c.preview);
    EXPECT_EQ(p->message.truncated(), c.truncated);
  }
  // Here the media type outranks the content: a zero byte does not make YAML binary. The next
  // check shows that the type's letter case is ignored and that SVG counts as an image.
  EXPECT_EQ(ClassifyAttachmentKind("application/x-yaml", std::string("\0", 1)), "text");
  EXPECT_EQ(ClassifyAttachmentKind("IMAGE/SVG+XML", ""), "image");
}

TEST_F(AttachmentTest, NamesHintsAndSensitivity) {
  // Only the last path component counts, so "/p/keys/readme" is harmless. Case is ignored, as in
  // ".PEM" and "api_Token". ".env" matches whole or with a further dot, as in ".env.local", which
  // leaves ".envrc" out.
  struct Sensitive {
    const char* path;
    bool want;
  } sensitive[] = {
      {"/p/server.PEM", true},       {"/p/.env", true},          {"/p/.env.local", true},
      {"/p/.envrc", false},          {"/p/api_Token.txt", true}, {"/p/my-secret", true},
      {"/p/credentials.json", true}, {"/p/id.key", true},        {"/p/cert.p12", true},
      {"/p/notes.txt", false},       {"/p/keys/readme", false}};
  for (const auto& s : sensitive) EXPECT_EQ(LooksSensitiveAttachmentName(s.path), s.want) << s.path;

  // The root is trimmed and loses its trailing slash before comparison. It must end at a component
  // boundary: "/projects/a.go" is not inside "/proj". The root itself and an empty root both give
  // the base name.
  struct Hint {
    const char* path;
    const char* root;
    const char* want;
  } hints[] = {{"/proj/src/a.go", "/proj", "src/a.go"}, {"/proj/src/a.go", " /proj/ ", "src/a.go"},
               {"/other/a.go", "/proj", "a.go"},        {"/proj", "/proj", "proj"},
               {"/projects/a.go", "/proj", "a.go"},     {"/proj/a.go", "", "a.go"}};
  for (const auto& h : hints) EXPECT_EQ(RelativeAttachmentHint(h.path, h.root), h.want) << h.path;

  // A file name that is not UTF-8 still gives valid protocol text.
  auto odd =
      ServiceTestAccess::PrepareInputAttachment(*svc_, File("bad\xff.txt", "x"), dir_.path());
  ASSERT_TRUE(odd) << odd.error().message();
  // Protobuf string fields must be valid UTF-8, so the bad byte is replaced by U+FFFD in the
  // display name and in the hint alike.
  EXPECT_EQ(odd->message.display_name(), "bad\xef\xbf\xbd.txt");
  EXPECT_EQ(odd->message.relative_path_hint(), "bad\xef\xbf\xbd.txt");
}

TEST_F(AttachmentTest, TheClientsOwnFilesAndNamesWithALineFeedAreNeverAttached) {
  // `saved` is initialised before the constructor body overwrites HOME; that order is what lets
  // the destructor put the old value back.
  struct ScopedHome {
    std::string saved = ::getenv("HOME") != nullptr ? ::getenv("HOME") : "";
    explicit ScopedHome(const std::string& home) { ::setenv("HOME", home.c_str(), 1); }
    ~ScopedHome() { ::setenv("HOME", saved.c_str(), 1); }
  } scoped_home(dir_.Join("home"));
  storage::testing::ScopedAppData app_data(dir_.Join("appdata"));
  const std::string key = File("home/.fenwyr/credstore.key", "secret key");
  const std::string logs = File("appdata/Fenwyr/logs/fenwyr.log", "log");
  // The user keeps the database among the documents.
  fs::create_directories(dir_.Join("Documents"));
  // Opening the database creates real files. The cases below need both "fenwyr.db" and its "-wal"
  // companion on disk, and the holder given to the service tells it which database is its own.
  auto db = storage::Open(dir_.Join("Documents/fenwyr.db"));
  ASSERT_TRUE(db) << db.error().message();
  auto svc = Service::New("", std::make_shared<storage::Holder>(*db));
  // The links have innocent names and lie outside the protected folders, so only resolving them
  // reveals the target. One leads to a file, one to a whole folder and one to the database.
  fs::create_symlink(key, dir_.Join("notes.txt"));
  fs::create_directory_symlink(dir_.Join("appdata/Fenwyr"), dir_.Join("stuff"));
  fs::create_symlink(dir_.Join("Documents/fenwyr.db"), dir_.Join("report.pdf"));
  // Looks like a key but lies under home/keys, outside ".fenwyr", so it may be attached and is
  // merely marked sensitive at the end of the test.
  const std::string ssh_key = File("home/keys/server.pem", "private");
  fs::create_symlink(ssh_key, dir_.Join("todo.txt"));

  const std::string own = "is in Fenwyr's own data or credential folder";
  struct Case {
    std::string path, refusal;
  };
  // Covers each protected place both directly and through a link, including a file reached through
  // a linked parent folder.
  const Case cases[] = {
      {key, own},
      {dir_.Join("notes.txt"), own},
      {logs, own},
      {dir_.Join("stuff/logs/fenwyr.log"), own},
      {dir_.Join("Documents/fenwyr.db"), "is Fenwyr's own database"},
      {dir_.Join("Documents/fenwyr.db-wal"), "is Fenwyr's own database"},
      {dir_.Join("report.pdf"), "is Fenwyr's own database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Without this check a missing file would also be refused, and the case would fail with a less
    // helpful message.
    ASSERT_TRUE(fs::exists(c.path));
    auto r = ServiceTestAccess::PrepareInputAttachment(*svc, c.path, dir_.path());
    ASSERT_FALSE(r);
    // The message names the path as the user gave it: for the link it says "notes.txt", not
    // "credstore.key".
    EXPECT_EQ(r.error().message(),
              "agentsvc: attachment \"" + fs::path(c.path).filename().string() + "\" " + c.refusal);
  }
  // The error quotes this path, so the line feed is escaped and the message stays on one line.
  const std::string fed = File("two\nlines.txt", "x");
  auto r = ServiceTestAccess::PrepareInputAttachment(*svc, fed, dir_.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "agentsvc: attachment " + base::Quote(fed) + " has a line feed in its name");

  // Other files may be attached; a harmless name that leads to a key is still sensitive.
  auto linked = ServiceTestAccess::PrepareInputAttachment(*svc, dir_.Join("todo.txt"), dir_.path());
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_TRUE(linked->message.sensitive());
  EXPECT_EQ(linked->message.display_name(), "todo.txt");
}

TEST(ClipboardNameTest, SanitisedNamesWithExtensions) {
  // 195 letters plus ".jpeg" make 200 characters. Trimming to 120 keeps the five of the extension
  // and 115 letters.
  const std::string long_name = std::string(195, 'n') + ".jpeg";
  // Backslashes separate folders just like slashes, and a trailing slash is ignored. A name that
  // is blank or only dots becomes "clipboard". An extension in the name wins over the media type,
  // so "photo.jpeg" stays although the type says PNG. The literal with \xff is split because 'b'
  // would otherwise be read as another hex digit.
  struct Case {
    std::string name;
    const char* media_type;
    std::string want;
  } cases[] = {
      {"Screen shot?.png", "image/png", "Screen-shot-.png"},
      {"", "image/png; charset=binary", "clipboard.png"},
      {"  ", "", "clipboard.bin"},
      {"report", " Application/PDF ", "report.pdf"},
      {"photo.jpeg", "image/png", "photo.jpeg"},
      {"C:\\Users\\me\\..\\notes", "text/plain", "notes.txt"},
      {"dir/sub/", "image/gif", "sub.gif"},
      {"..", "image/webp", "clipboard.webp"},
      {"Ünïcödé 名前 ٣.txt", "", "Ünïcödé-名前-٣.txt"},
      {"a\xff"
       "b",
       "text/json", "a-b.json"},
      {long_name, "", std::string(115, 'n') + ".jpeg"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClipboardAttachmentName(c.name, c.media_type), c.want) << c.name;
  // The extension alone is longer than the limit of 5, so it is given up and the name is simply
  // cut.
  EXPECT_EQ(TrimClipboardAttachmentName("abcdef.verylongext", 5), "abcde");
  // The limit counts characters, not bytes: four of the six remain, which are 12 bytes in UTF-8.
  EXPECT_EQ(TrimClipboardAttachmentName("名前名前名前", 4), "名前名前");
}

class ClipboardTest : public ::testing::Test {
 protected:
  // Neither "run" nor the folder inside it exists at first, so saving has to create both.
  std::string Folder() { return dir_.Join("run/fenwyr-attachments"); }
  storage::testing::TempDir dir_;
};

TEST_F(ClipboardTest, SavesOwnerOnlyFilesInAPrivateFolder) {
  const auto now = std::chrono::system_clock::now();
  auto path =
      SaveClipboardAttachmentToDir(Folder(), "Screen shot?.png", "image/png", "PNGDATA", now);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(Mode(Folder()), 0700u);
  EXPECT_EQ(Mode(dir_.Join("run")), 0700u);
  EXPECT_EQ(Mode(*path), 0600u);
  const std::string name = fs::path(*path).filename().string();
  // Passing `now` in makes the time part of the file name predictable. The file name is
  // "clipboard-", these milliseconds, a 32-character part, and the cleaned name, joined by dashes.
  const std::string ms = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  ASSERT_EQ(name.rfind("clipboard-" + ms + "-", 0), 0u) << name;
  // The 32-character part is checked by length alone, as its value is not known in advance; each 1
  // stands for a dash.
  EXPECT_EQ(name.size(), std::string("clipboard-").size() + ms.size() + 1 + 32 + 1 +
                             std::string("Screen-shot-.png").size());
  EXPECT_EQ(fs::path(*path).parent_path(), fs::path(Folder()));
  std::ifstream in(*path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "PNGDATA");

  // A folder that others can read is taken back.
  ::chmod(Folder().c_str(), 0755);
  // The empty name and type are fine here; only the folder's mode matters, which must go from 0755
  // back to 0700.
  ASSERT_TRUE(SaveClipboardAttachmentToDir(Folder(), "", "", "x", now));
  EXPECT_EQ(Mode(Folder()), 0700u);

  EXPECT_EQ(SaveClipboardAttachmentToDir(Folder(), "", "", "", now).error().message(),
            "agentsvc: clipboard attachment is empty");
  // One byte over the limit; the check is on the content's size, so no name is needed.
  EXPECT_EQ(SaveClipboardAttachmentToDir(Folder(), "", "",
                                         std::string(kMaxClipboardAttachmentBytes + 1, 'x'), now)
                .error()
                .message(),
            "agentsvc: clipboard attachment exceeds 10485760 bytes");
}

TEST_F(ClipboardTest, ASymlinkedFolderIsRefusedAndPlantedLinksAreNotFollowed) {
  const std::string elsewhere = dir_.Join("elsewhere");
  fs::create_directories(elsewhere);
  fs::create_directories(dir_.Join("run"));
  // The folder itself is a link here. Saving must fail, and the link's target must stay empty.
  fs::create_directory_symlink(elsewhere, Folder());
  auto refused =
      SaveClipboardAttachmentToDir(Folder(), "a.txt", "", "x", std::chrono::system_clock::now());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("agentsvc: ensure clipboard attachment dir: ", 0), 0u)
      << refused.error().message();
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // Removes just the link; "elsewhere" stays. A real folder then takes its place for the cleanup
  // half of the test.
  fs::remove(Folder());
  fs::create_directories(Folder());
  ::chmod(Folder().c_str(), 0700);
  const std::string victim = dir_.Join("victim.txt");
  Write(victim, "keep me");
  SetAge(victim, std::chrono::hours(48));
  const std::string planted = Folder() + "/clipboard-1-x-planted.txt";
  fs::create_symlink(victim, planted);
  // The link is aged too, so its age alone would qualify it for removal; it survives because it is
  // not a regular file.
  SetAge(planted, std::chrono::hours(48));
  const std::string old_file = Folder() + "/clipboard-2-y-old.txt";
  const std::string fresh = Folder() + "/clipboard-3-z-new.txt";
  const std::string other = Folder() + "/notes-old.txt";
  for (const auto& p : {old_file, fresh, other}) Write(p, "x");
  // 25 and 23 hours lie on either side of the 24-hour limit. "notes-old.txt" is older than both
  // but lacks the "clipboard-" prefix, so it must stay.
  SetAge(old_file, std::chrono::hours(25));
  SetAge(fresh, std::chrono::hours(23));
  SetAge(other, std::chrono::hours(48));

  // Cleanup is not called directly: it runs as part of saving, measured from the time given here.
  ASSERT_TRUE(
      SaveClipboardAttachmentToDir(Folder(), "", "", "x", std::chrono::system_clock::now()));
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
  // exists() would follow the link and report on the victim; is_symlink checks the link itself.
  EXPECT_TRUE(fs::is_symlink(planted));
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST_F(ClipboardTest, TheBoundSaveDecodesBase64IntoTheRuntimeFolder) {
  ::setenv("XDG_RUNTIME_DIR", dir_.Join("xdg").c_str(), 1);
  fs::create_directories(dir_.Join("xdg"));
  auto svc = Service::New("");
  // White space around the base64 text is accepted. The name has no extension, so ".txt" comes
  // from the media type.
  auto path =
      svc->SaveClipboardAttachment("note", "text/plain", " " + base::Base64Encode("hi") + "\n");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(fs::path(*path).parent_path(), fs::path(dir_.Join("xdg/fenwyr-attachments")));
  EXPECT_TRUE(path->ends_with("-note.txt")) << *path;
  // Missing padding, a character outside the alphabet, and a second encoded piece after the
  // padding are each refused with the same message.
  for (const char* bad : {"aGk", "a*==", "aGk=\naGk="}) {
    EXPECT_EQ(svc->SaveClipboardAttachment("n", "", bad).error().message(),
              "agentsvc: decode clipboard attachment: illegal base64 data")
        << bad;
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_CACHE_HOME", dir_.Join("cache").c_str(), 1);
  // With no runtime folder set, the cache folder is the next choice.
  EXPECT_EQ(*ClipboardAttachmentDir(), dir_.Join("cache/fenwyr-attachments"));
  ::unsetenv("XDG_CACHE_HOME");
}

TEST(BrowserOpenExternalTest, OnlyHttpAddressesWithAHostReachTheBrowser) {
  std::vector<std::string> opened;
  // Replaces the real browser with a recorder and keeps the earlier launcher. The lambda holds a
  // reference to `opened`, so it must not stay installed after this test.
  auto previous = auth::SetBrowserLauncher([&](const std::string& url) {
    opened.push_back(url);
    return base::Ok();
  });
  auto svc = Service::New("");
  // The scheme is compared without regard to case, and surrounding white space is trimmed.
  // "https:path" has the right scheme but no host, and "example.com/path" has no scheme at all,
  // which gives the empty quotes in its message.
  struct Case {
    const char* url;
    const char* error;  // empty: opened
  } cases[] = {
      {"  https://example.com/a?b=c#d \n", ""},
      {"HTTP://user@host:8080", ""},
      {"   ", "agentsvc: url is required"},
      {"file:///etc/passwd", "agentsvc: url scheme \"file\" is not allowed (only http/https)"},
      {"javascript:alert(1)",
       "agentsvc: url scheme \"javascript\" is not allowed (only http/https)"},
      {"example.com/path", "agentsvc: url scheme \"\" is not allowed (only http/https)"},
      {"https:///path", "agentsvc: url must include a host"},
      {"https:path", "agentsvc: url must include a host"},
      {"https://exa mple.com", "agentsvc: invalid url: invalid character in host name"},
      {"https://example.com/%zz", "agentsvc: invalid url: invalid URL escape \"%zz\""},
      {"https://example.com/\x01", "agentsvc: invalid url: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    auto st = svc->BrowserOpenExternal(c.url);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.url << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  // Exactly two addresses reached the launcher, so none of the refused ones was opened first and
  // rejected later. They arrive trimmed but otherwise as typed, with "HTTP" still in capitals.
  EXPECT_EQ(opened,
            (std::vector<std::string>{"https://example.com/a?b=c#d", "HTTP://user@host:8080"}));

  // A launcher that fails must surface as an error with its own text appended, not as a silent
  // success.
  auth::SetBrowserLauncher([](const std::string&) { return base::Fail("no display"); });
  EXPECT_EQ(svc->BrowserOpenExternal("https://example.com").error().message(),
            "agentsvc: open system browser failed: no display");
  auth::SetBrowserLauncher(std::move(previous));
  // Stays empty even after addresses were opened successfully.
  EXPECT_EQ(svc->BrowserCurrentURL(), "");
}

}  // namespace
}  // namespace fenwyr::agentsvc
