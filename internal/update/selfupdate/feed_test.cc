// The provider against a feed on loopback: the feed builder signs and publishes releases, the
// node feed server (testdata/feed-server.mjs) serves them and misbehaves when told to.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/ids.h"
#include "internal/update/selfupdate/internal.h"
#include "internal/update/selfupdate/selfupdate_testing.h"
#include "internal/update/updatechunks/chunks.h"

namespace fenwyr::selfupdate {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::FeedPeer;
using ::testing::HasSubstr;
using testing::kKiB;
using testing::kMiB;
using testing::ProgressLog;
using testing::Pseudorandom;
using testing::Text;

// Relative to the feed root: File() turns it into the path on disk and Path() into the path the
// server sees. The detached signature lies beside it under the same name plus ".sig". The platform
// part has to agree with the "linux" and "amd64" the tests pass to Check, or the provider would
// ask for another index.
constexpr char kIndex[] = "channels/stable/linux/amd64.json";

// Builds one fault rule for the feed server. With the default of -1 the rule keeps applying, while
// a positive count wears out: "corrupt" with 1 spoils the first reply and lets the second through,
// and the same action without a count spoils both transfers.
json Rule(const std::string& path, const std::string& action, json arg = nullptr, int times = -1) {
  return {{"path", path}, {"action", action}, {"arg", std::move(arg)}, {"times", times}};
}

void Copy(const std::string& from, const std::string& to) {
  // Targets such as mirror/index.json lie in directories the published feed does not have, so
  // these are made first. Overwriting has to be allowed too, because the replay and bad signature
  // cases copy over files already published, where copy_file would otherwise throw.
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Folds a failed read into an ordinary string, so a test can compare contents and absence with one
// EXPECT_EQ. Any read error gives the fallback, not just a file that is not there. A caller that
// measures the size passes "" instead, since the nine characters of "<missing>" would count as
// content.
std::string ReadOr(const std::string& path, const std::string& otherwise = "<missing>") {
  auto r = filex::ReadFile(path);
  return r ? *r : otherwise;
}

// The names in a directory.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  // A set makes the comparison independent of the order the file system lists names in. Only this
  // level is read, and directories and links count by name like files do.
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Runs a check that has to find a release. The target stays set on the provider after the call,
// and "" selects the stable channel. Its expectations are not fatal: on a failure the test goes on
// with an empty Release, so the first message reported is the one to read.
Release MustCheck(Provider& p, const std::string& target, const std::string& current) {
  p.SetTargetVersion(target);
  auto r = p.Check(base::Context::Background(), {current, "linux", "amd64"});
  EXPECT_TRUE(r) << Text(r);
  EXPECT_TRUE(r && r->has_value());
  // Two layers are unwrapped here: the outer result says whether the check succeeded, the inner
  // optional whether there is something to install. Both are tested before the double dereference.
  return r && *r ? **r : Release();
}

// Where the cache keeps the unfinished transfer of a chunk, derived from the chunk's hash and the
// cache directory. Both results are dereferenced untested, so the chunk has to come from a
// published manifest with a well-formed sha256.
std::string PartPath(const std::string& cache, const updatefeed::Chunk& c) {
  auto hash = updatechunks::ParseHash(c.sha256);
  return *updatechunks::Cache(cache).PartPath(*hash);
}

bool Cached(const std::string& cache, const updatefeed::Chunk& c) {
  auto hash = updatechunks::ParseHash(c.sha256);
  return static_cast<bool>(updatechunks::Cache(cache).GetRaw(*hash));
}

// GoogleTest builds a new fixture for each test, so no test sees another's feed, cache or request
// log. The peer reports a failed start through its error string, and the fatal assertion in SetUp
// keeps the test body from running against a server that is not there.
class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<FeedPeer>();
    ASSERT_EQ(peer_->error, "");
  }
  FeedPeer& peer() { return *peer_; }

  std::unique_ptr<FeedPeer> peer_;
};

// ---- Check
// ---------------------------------------------------------------------------------------

struct Feeds {
  feedbuilder::Published old_release;  // 0.9.0
  feedbuilder::Published current;      // 1.0.0, the installed build
  feedbuilder::Published next;         // 2.0.0, where the channel points
};

// Each case starts from the same feed of three releases, changes files on disk (mutate), tells the
// server to misbehave (faults), or both, and then runs one check. Files and server rules are kept
// apart because a replayed or badly signed document is served correctly, while a redirect or an
// oversized reply is not in the files at all.
TEST_F(FeedTest, CheckAgainstAMisbehavingFeed) {
  const std::string v09 = Pseudorandom(600 * kKiB, 9);
  const std::string v1 = Pseudorandom(600 * kKiB, 10);
  const std::string v2 = Pseudorandom(600 * kKiB, 20);
  using Mutate = std::function<void(FeedPeer&, Feeds&)>;
  struct Case {
    std::string name;
    std::string target;  // "": the stable channel
    std::string current = "1.0.0";
    // Handed to AllowOlderRelease in each case, so "" also exercises the call that allows nothing.
    // The cases pinning 0.9.0 differ in this: without it the check is an error, with "v0.9.0" the
    // older release is offered.
    std::string allow_older;
    std::function<json(FeedPeer&)> faults;
    Mutate mutate;
    // When this is set the case ends after comparing the error and want_version is not looked at.
    // When both are empty the check has to succeed and return no release, which is how an
    // up-to-date installation looks.
    std::string want_error;    // a part of the error; "" for success
    std::string want_version;  // "" with no error: nothing to install
    std::string installed;     // "" is v1
  };
  const std::string rel2 = "releases/2.0.0/release.json";
  const std::string man2 = "releases/2.0.0/linux/amd64/manifest.json";
  // Chains the channel index through hop/1, hop/2 and so on to the last address. The loop adds one
  // rule per hop and the line after it one more, so 8 hops make 9 redirects, which are followed,
  // and 9 hops make 10, which are refused.
  auto redirect_chain = [](FeedPeer& f, int hops, const std::string& last) {
    json rules = json::array();
    std::string from = f.Path(kIndex);
    for (int i = 1; i <= hops; ++i) {
      const std::string to = f.Path("hop/" + std::to_string(i));
      rules.push_back(Rule(from, "redirect", to));
      from = to;
    }
    rules.push_back(Rule(from, "redirect", last));
    return json{{"rules", rules}};
  };
  const std::vector<Case> cases = {
      {.name = "the stable channel", .want_version = "2.0.0"},
      {.name = "a pinned target", .target = "v2.0.0", .want_version = "2.0.0"},
      {.name = "redirect inside the feed root",
       .faults =
           [](FeedPeer& f) {
             // The mutation copies the index alone to mirror/, with no ".sig" beside it. The case
             // can therefore pass only if the signature is still found by the name first asked for
             // and not by the address the redirect led to.
             return json{
                 {"rules", {Rule(f.Path(kIndex), "redirect", f.Path("mirror/index.json"))}}};
           },
       .mutate = [](FeedPeer& f, Feeds&) { Copy(f.File(kIndex), f.File("mirror/index.json")); },
       .want_version = "2.0.0"},
      {.name = "nine redirects",
       .faults = [&](FeedPeer& f) { return redirect_chain(f, 8, f.Path("mirror/index.json")); },
       .mutate = [](FeedPeer& f, Feeds&) { Copy(f.File(kIndex), f.File("mirror/index.json")); },
       .want_version = "2.0.0"},
      {.name = "ten redirects",
       .faults = [&](FeedPeer& f) { return redirect_chain(f, 9, f.Path("mirror/index.json")); },
       .mutate = [](FeedPeer& f, Feeds&) { Copy(f.File(kIndex), f.File("mirror/index.json")); },
       .want_error = "stopped after 10 redirects"},
      {.name = "redirect off the feed root",
       .faults =
           [](FeedPeer& f) {
             // The host and port stay the same here, so it is the path rule alone that refuses:
             // feed paths lie under /update/v1/, and this target does not.
             return json{{"rules", {Rule(f.Path(kIndex), "redirect", "/elsewhere/index.json")}}};
           },
       .want_error = "selfupdate: redirect rejected: update URL outside trusted path rejected"},
      {.name = "redirect to another origin",
       .faults =
           [](FeedPeer& f) {
             // Port and path are unchanged and localhost normally reaches the same server, yet the
             // redirect is refused. Origins are compared as written, not by the address they
             // resolve to.
             return json{{"rules",
                          {Rule(f.Path(kIndex), "redirect",
                                "http://localhost:" + std::to_string(f.port()) + f.Path(kIndex))}}};
           },
       .want_error = "selfupdate: redirect rejected: origin changed from http://127.0.0.1:"},
      {.name = "404 on the first candidate",
       .target = "2.0.0",
       .mutate =
           [&](FeedPeer& f, Feeds&) {
             // Document and signature move together to the second candidate name. The signature
             // covers the content and not the name, so it still verifies there, and the 404 on the
             // first name is the only obstacle the check has to get past.
             fs::rename(f.File(rel2), f.File("releases/2.0.0/basis-release.json"));
             fs::rename(f.File(rel2 + ".sig"), f.File("releases/2.0.0/basis-release.json.sig"));
           },
       .want_version = "2.0.0"},
      {.name = "no candidate",
       .target = "2.0.0",
       .mutate = [&](FeedPeer& f, Feeds&) { fs::remove(f.File(rel2)); },
       .want_error = "selfupdate: no acceptable signed release candidate for 2.0.0: "
                     "/update/v1/releases/2.0.0/release.json: selfupdate: GET "
                     "/update/v1/releases/2.0.0/release.json: HTTP 404\n"
                     "/update/v1/releases/2.0.0/basis-release.json: selfupdate: GET "
                     "/update/v1/releases/2.0.0/basis-release.json: HTTP 404\n"
                     "/update/v1/releases/2.0.0/linux/amd64.json: selfupdate: GET "
                     "/update/v1/releases/2.0.0/linux/amd64.json: HTTP 404"},
      {.name = "oversized document",
       .faults =
           [](FeedPeer& f) {
             // One byte above 8 MiB (8 * 1024 * 1024 = 8388608). Together with the next case this
             // fixes the limit from both sides.
             return json{{"rules", {Rule(f.Path(kIndex), "fill", 8388609)}}};
           },
       .want_error = "selfupdate: response too large"},
      {.name = "a document of the largest size is read",
       .faults =
           [](FeedPeer& f) {
             // Exactly at the limit the document is read in full and goes on to the signature
             // check, which filler cannot pass. The different error is the proof that the size was
             // accepted; "response too large" here would mean the limit is off by one.
             return json{{"rules", {Rule(f.Path(kIndex), "fill", 8388608)}}};
           },
       .want_error = "selfupdate: signed metadata verification failed"},
      {.name = "oversized signature",
       .faults =
           [](FeedPeer& f) {
             // Signatures have a far lower limit than documents: 4097 bytes are already too many,
             // while a document may have 8388608.
             return json{{"rules", {Rule(f.Path(std::string(kIndex) + ".sig"), "fill", 4097)}}};
           },
       .want_error = "selfupdate: response too large"},
      {.name = "bad signature on the channel index",
       .mutate = [&](FeedPeer& f,
                     Feeds&) { Copy(f.File(rel2 + ".sig"), f.File(std::string(kIndex) + ".sig")); },
       .want_error = "selfupdate: signed metadata verification failed"},
      {.name = "bad signature on the release document",
       .target = "2.0.0",
       .mutate = [&](FeedPeer& f,
                     Feeds&) { Copy(f.File(std::string(kIndex) + ".sig"), f.File(rel2 + ".sig")); },
       .want_error = "release.json: selfupdate: signed metadata verification failed"},
      {.name = "bad signature on the manifest",
       .mutate = [&](FeedPeer& f, Feeds&) { Copy(f.File(rel2 + ".sig"), f.File(man2 + ".sig")); },
       .want_error = "selfupdate: signed metadata verification failed"},
      {.name = "a signed manifest with a bad artifact signature",
       .mutate =
           [&](FeedPeer& f, Feeds& feeds) {
             // The artifact signature of 1.0.0 is well formed but belongs to another digest.
             // WriteDocuments then signs the changed manifest anew, so the document signatures
             // hold and only the artifact's own signature can be what fails.
             feeds.next.manifest.artifact.signature = feeds.current.manifest.artifact.signature;
             ASSERT_EQ(
                 Text(feedbuilder::WriteDocuments(f.feed_root, f.key_file, &feeds.next, true)), "");
           },
       .want_error = "selfupdate: target artifact signature invalid"},
      {.name = "the same, pinned",
       .target = "2.0.0",
       .mutate =
           [&](FeedPeer& f, Feeds& feeds) {
             // The same change as in the case before, reached through a pinned version. There the
             // failure is recorded against the candidate that was tried, which is why the expected
             // text begins with release.json.
             feeds.next.manifest.artifact.signature = feeds.current.manifest.artifact.signature;
             ASSERT_EQ(
                 Text(feedbuilder::WriteDocuments(f.feed_root, f.key_file, &feeds.next, true)), "");
           },
       .want_error = "release.json: artifact: signature invalid"},
      {.name = "an older release replayed as the target",
       .target = "2.0.0",
       .mutate =
           [&](FeedPeer& f, Feeds&) {
             // Document and signature are both genuine and belong together, so verification
             // succeeds. What gives the replay away is the version inside, 0.9.0, where 2.0.0 was
             // asked for.
             Copy(f.File("releases/0.9.0/release.json"), f.File(rel2));
             Copy(f.File("releases/0.9.0/release.json.sig"), f.File(rel2 + ".sig"));
           },
       .want_error = "release.json: release identity mismatch"},
      {.name = "an older channel index replayed",
       .mutate =
           [&](FeedPeer& f, Feeds& feeds) {
             // Writing the documents of 0.9.0 last leaves the channel on that release, properly
             // signed. With 1.0.0 running, an older channel is not an error but simply no update,
             // so the case names neither an error nor a version.
             ASSERT_EQ(Text(feedbuilder::WriteDocuments(f.feed_root, f.key_file, &feeds.old_release,
                                                        true)),
                       "");
           }},
      {.name = "the directive pins an older release",
       .target = "0.9.0",
       .want_error = "selfupdate: release 0.9.0 is not newer than the running version 1.0.0"},
      {.name = "the user chose the older release",
       .target = "0.9.0",
       .allow_older = "v0.9.0",
       .want_version = "0.9.0",
       .installed = "other"},
      {.name = "the running version", .current = " v2.0.0"},
      {.name = "the installed executable already is the release",
       .current = "1.5.0",
       .installed = "v2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The feed is rebuilt for each case, since the mutations overwrite and rename published files.
    // Left in place, a replayed or badly signed document would decide the result of the cases
    // after it.
    ASSERT_TRUE(peer().Clear());
    Feeds feeds;
    auto old_release = peer().Publish("0.9.0", v09, feedbuilder::ReleaseDocument::kRelease, false);
    auto current = peer().Publish("1.0.0", v1, feedbuilder::ReleaseDocument::kRelease, false);
    // Published after the two others, and the release the channel is expected to name when a case
    // leaves the feed alone.
    auto next = peer().Publish("2.0.0", v2);
    ASSERT_TRUE(old_release && current && next) << Text(next);
    feeds = {*old_release, *current, *next};
    // Mutations need the published files and so come after Publish. The faults are functions
    // rather than ready rules because their paths and addresses depend on the running peer, its
    // port among them.
    if (c.mutate) c.mutate(peer(), feeds);
    if (c.faults) {
      ASSERT_TRUE(peer().SetFaults(c.faults(peer())));
    }
    // The content of the installed executable matters apart from the version number given to
    // Check. In the last case the version is 1.5.0, which alone would call for an update to 2.0.0,
    // but the file already equals v2 and nothing is offered.
    const std::string installed =
        peer().Install("installed", c.installed == "v2"      ? v2
                                    : c.installed == "other" ? std::string("x")
                                                             : v1);
    auto p = peer().NewProvider(installed);
    ASSERT_TRUE(p);
    p->SetTargetVersion(c.target);
    p->AllowOlderRelease(c.allow_older);
    // Called directly and not through MustCheck, because many cases expect an error or an empty
    // result, both of which MustCheck reports as failures.
    auto got = p->Check(base::Context::Background(), {c.current, "linux", "amd64"});
    if (!c.want_error.empty()) {
      EXPECT_THAT(Text(got), HasSubstr(c.want_error));
      continue;
    }
    ASSERT_TRUE(got) << Text(got);
    if (c.want_version.empty()) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    const Release& r = **got;
    EXPECT_EQ(r.version, c.want_version);
    EXPECT_EQ(r.channel, "stable");
    EXPECT_EQ(r.artifact.file_name, "fenwyr");
    EXPECT_EQ(r.verification.digest_algorithm, "sha256");
    // Digest and signature are handed on as decoded bytes. In hexadecimal they would be 64 and 128
    // characters long, so these sizes also catch a value passed through undecoded.
    EXPECT_EQ(r.verification.digest.size(), 32u);
    EXPECT_EQ(r.verification.signature.size(), 64u);
    ASSERT_TRUE(r.metadata.release && r.metadata.manifest);
    EXPECT_EQ(r.metadata.current_version, CanonicalVersion(c.current));
    EXPECT_THAT(r.metadata.manifest_url, HasSubstr("/update/v1/releases/" + c.want_version + "/"));
  }
  // Candidates are tried in their order.
  ASSERT_TRUE(peer().Clear());
  // Only the platform document is published this time, so the first two candidate names answer 404
  // and the third is used. The list expected below also shows that no signature is requested for a
  // candidate whose document is missing.
  ASSERT_TRUE(peer().Publish("2.0.0", v2, feedbuilder::ReleaseDocument::kPlatform));
  auto p = peer().NewProvider(peer().Install("installed", v1));
  MustCheck(*p, "2.0.0", "1.0.0");
  std::vector<std::string> paths;
  // Clear emptied the log and the check is the only traffic since. The exact list therefore also
  // holds the provider to making no request when it is constructed or given a target.
  for (const auto& r : peer().Requests()) paths.push_back(r["path"]);
  EXPECT_THAT(paths, ::testing::ElementsAre(peer().Path(rel2),
                                            peer().Path("releases/2.0.0/basis-release.json"),
                                            peer().Path("releases/2.0.0/linux/amd64.json"),
                                            peer().Path("releases/2.0.0/linux/amd64.json.sig"),
                                            peer().Path(man2), peer().Path(man2 + ".sig")));
}

// The provider's signature decoding against signatures written in every form by other tools:
// openssl's raw bytes, node's hexadecimal.
TEST_F(FeedTest, SignaturesMadeByOtherTools) {
  auto next = peer().Publish("2.0.0", Pseudorandom(300 * kKiB, 3));
  ASSERT_TRUE(next) << Text(next);
  const std::string doc = peer().File(kIndex);
  const std::string digest = peer().dir() + "/digest.bin";
  // The message being signed is the 32-byte SHA-256 digest of the document, not the document
  // itself. Both tools below have to follow this, or their signatures would be valid for something
  // the provider does not verify.
  testing::WriteFile(digest, SHA256(ReadOr(doc)));
  ASSERT_EQ(testing::MustRun({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", peer().key_file,
                              "-in", digest, "-out", doc + ".sig"}),
            "");
  // Confirms that openssl wrote bare bytes. A text encoding would be longer, and the test would
  // then no longer cover the raw form.
  ASSERT_EQ(ReadOr(doc + ".sig").size(), 64u);
  const std::string manifest = peer().File("releases/2.0.0/linux/amd64/manifest.json");
  // The hexadecimal text is wrapped in two leading spaces and a trailing CR LF, so the provider
  // has to strip white space before decoding. With node -e the arguments start at argv[1], here
  // the manifest, followed by the key file.
  const std::string sign_hex =
      "const c=require('crypto'),fs=require('fs');"
      "const d=c.createHash('sha256').update(fs.readFileSync(process.argv[1])).digest();"
      "const s=c.sign(null,d,c.createPrivateKey(fs.readFileSync(process.argv[2])));"
      "fs.writeFileSync(process.argv[1]+'.sig','  '+s.toString('hex')+'\\r\\n');";
  auto node = testsupport::RunProgram({"node", "-e", sign_hex, manifest, peer().key_file});
  ASSERT_TRUE(node && node->exit_status == 0) << (node ? node->err : Text(node));
  auto p = peer().NewProvider(peer().Install("installed", "old"));
  // One check through the channel reads both signatures: the index carries the raw one and the
  // manifest the hexadecimal one. If either form were not decoded, there would be no release to
  // return.
  const Release r = MustCheck(*p, "", "1.0.0");
  EXPECT_EQ(r.version, "2.0.0");
}

// ---- Download
// ------------------------------------------------------------------------------------

// v2 is v1 with 64 KiB changed in the middle: only the chunks around the change are fetched.
TEST_F(FeedTest, DownloadReusesTheBasis) {
  const std::string v1 = Pseudorandom(6 * kMiB, 1);
  std::string v2 = v1;
  const std::string edit = Pseudorandom(64 * kKiB, 2);
  // The replacement has the same length as what it replaces, so content after the edit keeps its
  // offset. v1 and v2 agree up to 3 MiB and again from 3 MiB + 64 KiB to the end.
  v2.replace(3 * kMiB, edit.size(), edit);
  auto first = peer().Publish("1.0.0", v1);
  auto second = peer().Publish("2.0.0", v2);
  ASSERT_TRUE(first && second) << Text(second);
  // Counted in encoded bytes, the form in which chunks cross the network. The two assertions after
  // it make sure the example is worth running: something has to be fetched, but less than half the
  // size of v2.
  const int64_t missing = testing::EncodedBytesMissing(second->manifest, &first->manifest);
  ASSERT_GT(missing, 0);
  ASSERT_LT(missing, static_cast<int64_t>(v2.size()) / 2);

  ProgressLog progress;
  auto p = peer().NewProvider(peer().Install("fenwyr", v1), progress.Func());
  const Release r = MustCheck(*p, "2.0.0", "1.0.0");
  // Drops the requests made by the check, so that the log read later holds the download alone. The
  // feed's files stay, since the chunks are still to be fetched from them.
  ASSERT_TRUE(peer().Reset());
  const std::string out = peer().dir() + "/staged";
  std::vector<int64_t> written;
  // The callback reports the running total of raw bytes written, once per chunk of the new release
  // whether it was reused or fetched. That is why the number of calls equals the manifest's chunk
  // count and the last value the full size.
  ASSERT_EQ(Text(p->Download(base::Context::Background(), r, out,
                             [&](int64_t w, int64_t total) {
                               EXPECT_EQ(total, static_cast<int64_t>(v2.size()));
                               written.push_back(w);
                             })),
            "");
  EXPECT_EQ(ReadOr(out), v2);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The staged file is to take the place of an executable, so it needs its execute bits as soon as
  // the download is done.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(written.size(), second->manifest.chunks.size());
  EXPECT_EQ(written.back(), static_cast<int64_t>(v2.size()));

  // The "verifying-basis" stage shows that the installed file was recognised as a signed release.
  // The next test, whose executable matches none, expects the same list without it.
  EXPECT_THAT(progress.Stages(),
              ::testing::ElementsAre("checking", "verifying-basis", "scanning", "downloading",
                                     "reconstructing", "complete"));
  EXPECT_EQ(progress.MaxDownloaded(), missing);
  const auto downloading = progress.Last("downloading");
  ASSERT_TRUE(downloading);
  EXPECT_EQ(downloading->network_total_bytes, missing);
  const auto scanning = progress.Last("scanning");
  ASSERT_TRUE(scanning);
  // Reuse is measured in raw bytes, unlike the network figures above, which are encoded. A chunk
  // that occurs twice in the new manifest counts twice, because both places are filled without a
  // transfer.
  int64_t reused = 0;
  std::set<std::string> old_chunks;
  for (const auto& c : first->manifest.chunks) old_chunks.insert(c.sha256);
  for (const auto& c : second->manifest.chunks) {
    if (old_chunks.contains(c.sha256)) reused += c.raw_size;
  }
  EXPECT_EQ(scanning->reused_bytes, reused);
  EXPECT_EQ(scanning->total, static_cast<int64_t>(v2.size()));
  const auto complete = progress.Last("complete");
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->payload_written_bytes, static_cast<int64_t>(v2.size()));

  // What the server sent for chunks is what was missing, and nothing else of v1 was asked for.
  int64_t chunk_bytes = 0;
  // The server's own count of bytes sent is the independent witness: the progress figures come
  // from the client and could agree with each other while chunks were fetched needlessly.
  for (const auto& req : peer().Requests()) {
    const std::string path = req["path"];
    if (path.starts_with(peer().Path("chunks/"))) chunk_bytes += req["bytes"].get<int64_t>();
  }
  EXPECT_EQ(chunk_bytes, missing);

  // Again, with everything in the cache: nothing is fetched.
  ASSERT_TRUE(peer().Reset());
  ProgressLog again;
  // A new provider holds nothing in memory from the first download, so what it does not take from
  // the installed file has to come from the cache on disk. The log also contains this provider's
  // check, hence the filter on chunk paths below.
  auto p2 = peer().NewProvider(peer().Install("fenwyr", v1), again.Func());
  const Release r2 = MustCheck(*p2, "2.0.0", "1.0.0");
  ASSERT_EQ(Text(p2->Download(base::Context::Background(), r2, out + "2")), "");
  EXPECT_EQ(ReadOr(out + "2"), v2);
  for (const auto& req : peer().Requests()) {
    EXPECT_FALSE(req["path"].get<std::string>().starts_with(peer().Path("chunks/"))) << req;
  }
  // Basis and cache together cover the whole file: the reused bytes are the full raw size,
  // although only part of it was ever in v1.
  EXPECT_EQ(again.Last("scanning")->reused_bytes, static_cast<int64_t>(v2.size()));
  EXPECT_EQ(again.MaxDownloaded(), 0);
}

// An executable that is not byte for byte a signed release (here one byte differs) is no basis,
// and the update still happens: every chunk is fetched.
TEST_F(FeedTest, AnExecutableThatIsNoSignedReleaseFetchesEverything) {
  const std::string v1 = Pseudorandom(3 * kMiB, 1);
  std::string v2 = v1;
  v2[kMiB] ^= 1;
  auto first = peer().Publish("1.0.0", v1);
  auto second = peer().Publish("2.0.0", v2);
  ASSERT_TRUE(first && second) << Text(second);
  std::string patched = v1;
  // Flips one bit of byte 100. Nearly all of the file still equals 1.0.0, yet a basis has to match
  // a signed release as a whole, so nothing of it is reused.
  patched[100] ^= 0x20;
  ProgressLog progress;
  auto p = peer().NewProvider(peer().Install("fenwyr", patched), progress.Func());
  const Release r = MustCheck(*p, "2.0.0", "1.0.0");
  const std::string out = peer().dir() + "/staged";
  ASSERT_EQ(Text(p->Download(base::Context::Background(), r, out)), "");
  EXPECT_EQ(ReadOr(out), v2);
  EXPECT_THAT(progress.Stages(), ::testing::ElementsAre("checking", "scanning", "downloading",
                                                        "reconstructing", "complete"));
  // Called without a second manifest, the helper counts the chunks of the new release with no
  // basis to subtract.
  EXPECT_EQ(progress.MaxDownloaded(), testing::EncodedBytesMissing(second->manifest));
}

// One way for the transfer of a manifest's first chunk to go wrong. The remaining chunks are
// served normally, so a case that expects success also needs the complete file to come out right.
struct ChunkCase {
  std::string name;
  // The part file of the first chunk before the download, from its published block.
  std::function<std::string(const std::string& block)> part;
  std::function<json(FeedPeer&, const std::string& chunk_path, int64_t encoded)> faults;
  // May hold placeholders for numbers derived from the first chunk's encoded size E, which is
  // known only after publishing. With E = 5000, "100-{E-1}/{E}" becomes "100-4999/5000".
  std::string want_error;  // exact; "" for success
  // After the download: the requests for the first chunk, its part file ("<missing>" when
  // there is none), the progress reports.
  std::function<void(const std::vector<json>&, const std::string& part, ProgressLog&)> check;
};

// Each case may plant a part file, a server fault or both before a full check and download. The
// outcome is judged by the exact error, the output directory, the requests for the first chunk and
// what is left of its part file.
TEST_F(FeedTest, ChunkTransferFaults) {
  const std::string v2 = Pseudorandom(2 * kMiB, 5);
  const std::vector<ChunkCase> cases = {
      {.name = "a resumed part",
       .part = [](const std::string& b) { return b.substr(0, 100); },
       .check =
           [](const std::vector<json>& reqs, const std::string& part, ProgressLog& progress) {
             ASSERT_EQ(reqs.size(), 1u);
             // The 100 bytes on disk are offsets 0 to 99, so the request starts at 100. The part
             // is gone afterwards because the completed chunk has become a block of the cache.
             EXPECT_EQ(reqs[0]["range"], "bytes=100-");
             EXPECT_EQ(reqs[0]["status"], 206);
             EXPECT_EQ(part, "<missing>");
             bool resumed = false;
             for (const Progress& r : progress.Reports()) resumed |= r.resumable;
             EXPECT_TRUE(resumed);
           }},
      {.name = "a resume answered with the whole chunk starts the part over",
       .part = [](const std::string&) { return std::string(100, 'Z'); },
       .faults =
           [](FeedPeer&, const std::string& path, int64_t) {
             // The server ignores the range and sends the chunk from its beginning. The part on
             // disk is filler on purpose: had the reply been appended to it, or the filler kept,
             // the chunk's hash would not match and a second request would show in the log.
             return json{{"rules", {Rule(path, "range", "ignore")}}};
           },
       .check =
           [](const std::vector<json>& reqs, const std::string& part, ProgressLog& progress) {
             ASSERT_EQ(reqs.size(), 1u);
             EXPECT_EQ(reqs[0]["status"], 200);
             EXPECT_EQ(part, "<missing>");
             for (const Progress& r : progress.Reports()) EXPECT_FALSE(r.resumable);
           }},
      {.name = "a refused range starts the part over",
       .part = [](const std::string& b) { return b.substr(0, 100); },
       .faults =
           [](FeedPeer&, const std::string& path, int64_t) {
             return json{{"rules", {Rule(path, "range", "refuse")}}};
           },
       .check =
           [](const std::vector<json>& reqs, const std::string&, ProgressLog&) {
             ASSERT_EQ(reqs.size(), 2u);
             EXPECT_EQ(reqs[0]["status"], 416);
             // An empty range in the log means the request carried none. After the 416 the
             // provider asks for the whole chunk instead of trying the same range again.
             EXPECT_EQ(reqs[1]["range"], "");
             EXPECT_EQ(reqs[1]["status"], 200);
           }},
      {.name = "a wrong Content-Range keeps the part",
       .part = [](const std::string& b) { return b.substr(0, 100); },
       .faults =
           [](FeedPeer&, const std::string& path, int64_t) {
             // The reply claims to end one byte early, at E-2 instead of E-1. It is refused by its
             // header, before the body is written, so the 100 bytes from earlier stay for another
             // attempt.
             return json{{"rules", {Rule(path, "range", "wrong")}}};
           },
       .want_error = "selfupdate: chunk Content-Range 100-{E-2}/{E}, want 100-{E-1}/{E}",
       .check = [](const std::vector<json>&, const std::string& part,
                   ProgressLog&) { EXPECT_EQ(part.size(), 100u); }},
      {.name = "a short body keeps what came",
       .faults =
           [](FeedPeer&, const std::string& path, int64_t) {
             // The connection ends after 1000 bytes. These are kept, so a later download would
             // resume at offset 1000.
             return json{{"rules", {Rule(path, "cut", 1000)}}};
           },
       .want_error = "unexpected EOF",
       .check = [](const std::vector<json>&, const std::string& part,
                   ProgressLog&) { EXPECT_EQ(part.size(), 1000u); }},
      {.name = "an overlong body costs the part",
       .part = [](const std::string& b) { return b.substr(0, 100); },
       .faults =
           [](FeedPeer&, const std::string& path, int64_t) {
             // A single byte too many is enough. In contrast to the short body, this costs the
             // whole part, including the 100 bytes that were there before.
             return json{{"rules", {Rule(path, "overlong", 1)}}};
           },
       .want_error = "selfupdate: chunk response exceeds expected size",
       .check = [](const std::vector<json>&, const std::string& part,
                   ProgressLog&) { EXPECT_EQ(part, "<missing>"); }},
      {.name = "a declared length that differs is refused before the part is touched",
       .part = [](const std::string& b) { return b.substr(0, 100); },
       .faults =
           [](FeedPeer&, const std::string& path, int64_t encoded) {
             // With 100 bytes on disk the reply should declare E-100, the rest and not the whole
             // chunk. For E = 5000 the server declares 5050 where 4900 is wanted.
             return json{{"rules", {Rule(path, "declare", encoded + 50)}}};
           },
       .want_error = "selfupdate: chunk Content-Length {E+50}, want {E-100}",
       .check = [](const std::vector<json>&, const std::string& part,
                   ProgressLog&) { EXPECT_EQ(part.size(), 100u); }},
      {.name = "a corrupt block is fetched once more",
       .faults =
           [](FeedPeer&, const std::string& path, int64_t) {
             // The count of 1 limits the damage to the first reply, so the second transfer is good
             // and the download succeeds without an error reaching the caller.
             return json{{"rules", {Rule(path, "corrupt", nullptr, 1)}}};
           },
       .check = [](const std::vector<json>& reqs, const std::string&,
                   ProgressLog&) { EXPECT_EQ(reqs.size(), 2u); }},
      {.name = "a block corrupt every time fails after two transfers",
       .faults =
           [](FeedPeer&, const std::string& path, int64_t) {
             return json{{"rules", {Rule(path, "corrupt")}}};
           },
       .want_error = "selfupdate: encoded chunk hash mismatch",
       .check =
           [](const std::vector<json>& reqs, const std::string& part, ProgressLog&) {
             // Two transfers are the limit for a block whose hash does not match. The bad part is
             // removed, so a later attempt starts from an empty one instead of resuming corrupt
             // bytes.
             EXPECT_EQ(reqs.size(), 2u);
             EXPECT_EQ(part, "<missing>");
           }},
      {.name = "a complete part is published without a request",
       .part = [](const std::string& b) { return b; },
       .check = [](const std::vector<json>& reqs, const std::string&,
                   ProgressLog&) { EXPECT_EQ(reqs.size(), 0u); }},
      {.name = "a complete part that is wrong is fetched again",
       .part = [](const std::string& b) { return std::string(b.size(), 'Z'); },
       .check =
           [](const std::vector<json>& reqs, const std::string&, ProgressLog&) {
             // The size is right, so only the hash can tell that the part is wrong. It is
             // discarded without a request, and the one request that follows asks for the whole
             // chunk.
             ASSERT_EQ(reqs.size(), 1u);
             EXPECT_EQ(reqs[0]["range"], "");
           }},
      {.name = "a part longer than the chunk is dropped",
       .part = [](const std::string& b) { return b + "tail"; },
       .check =
           [](const std::vector<json>& reqs, const std::string&, ProgressLog&) {
             ASSERT_EQ(reqs.size(), 1u);
             EXPECT_EQ(reqs[0]["range"], "");
           }},
      {.name = "a missing chunk",
       .faults =
           [](FeedPeer&, const std::string& path, int64_t) {
             return json{{"rules", {Rule(path, "status", 404)}}};
           },
       .want_error = "selfupdate: download chunk: HTTP 404"},
      {.name = "a chunk redirected off the feed root",
       .faults =
           [](FeedPeer&, const std::string& path, int64_t) {
             // Chunks obey the same redirect rule as the signed documents. Their content is
             // checked by hash in any case, but an address outside the feed root is still not
             // followed.
             return json{{"rules", {Rule(path, "redirect", "/cdn/x.zst")}}};
           },
       .want_error = "selfupdate: redirect rejected: update URL outside trusted path rejected"},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache lies under the peer's directory and has to be emptied along with the feed.
    // Otherwise the first chunk would already be there from the case before, and the later ones
    // would see no request for it.
    ASSERT_TRUE(peer().Clear());
    auto next = peer().Publish("2.0.0", v2);
    ASSERT_TRUE(next) << Text(next);
    const updatefeed::Chunk& first = next->manifest.chunks[0];
    const std::string block = ReadOr(peer().File(first.path));
    const std::string cache = peer().dir() + "/cas";
    if (c.part) {
      // The part has to be in place before the download looks for it. The cache does not exist yet
      // at this point, so its directories are made here.
      const std::string part_path = PartPath(cache, first);
      fs::create_directories(fs::path(part_path).parent_path());
      testing::WriteFile(part_path, c.part(block));
    }
    if (c.faults) {
      ASSERT_TRUE(peer().SetFaults(c.faults(peer(), peer().Path(first.path), first.encoded_size)));
    }
    ProgressLog progress;
    auto p =
        peer().NewProvider(peer().Install("fenwyr", "an unrelated build"), progress.Func(), cache);
    const Release r = MustCheck(*p, "2.0.0", "1.0.0");
    const std::string out_dir = peer().dir() + "/out";
    fs::create_directories(out_dir);
    auto st = p->Download(base::Context::Background(), r, out_dir + "/fenwyr.new");
    std::string want = c.want_error;
    const int64_t e = first.encoded_size;
    // The keys cannot be mistaken for one another, as each includes its closing brace: "{E}" is
    // not found inside "{E-1}". The inner loop searches again after each replacement and ends
    // because the digits put in never form a key.
    for (auto [key, value] : std::map<std::string, int64_t>{{"{E}", e},
                                                            {"{E-1}", e - 1},
                                                            {"{E-2}", e - 2},
                                                            {"{E+50}", e + 50},
                                                            {"{E-100}", e - 100}}) {
      for (size_t at; (at = want.find(key)) != std::string::npos;)
        want.replace(at, key.size(), std::to_string(value));
    }
    EXPECT_EQ(Text(st), want);
    if (st) {
      EXPECT_EQ(ReadOr(out_dir + "/fenwyr.new"), v2);
    } else {
      // Nothing half-made is left where the new executable would be.
      EXPECT_TRUE(Entries(out_dir).empty()) << *Entries(out_dir).begin();
    }
    // The log is narrowed to the first chunk, because the other chunks of the release are
    // requested too and would upset the counts.
    if (c.check)
      c.check(peer().RequestsFor(peer().Path(first.path)), ReadOr(PartPath(cache, first)),
              progress);
  }
}

// A server that keeps a chunk trickling in, never slow enough for the stall limit, cannot hold the
// download past the chunk's own deadline; what arrived stays for the next attempt.
TEST_F(FeedTest, AChunkTrickledInFailsByItsDeadline) {
  auto next = peer().Publish("2.0.0", Pseudorandom(16 * kKiB, 6));
  ASSERT_TRUE(next) << Text(next);
  const updatefeed::Chunk& first = next->manifest.chunks[0];
  // 20 s for the whole chunk, where its deadline is a tenth of that.
  ASSERT_TRUE(peer().SetFaults(
      json{{"rules", {Rule(peer().Path(first.path), "drip", first.encoded_size / 20)}}}));
  const std::string cache = peer().dir() + "/cas";
  auto p = peer().NewProvider(peer().Install("fenwyr", "an unrelated build"), nullptr, cache,
                              std::chrono::milliseconds(300));
  const Release r = MustCheck(*p, "2.0.0", "1.0.0");
  auto st = p->Download(base::Context::Background(), r, peer().dir() + "/fenwyr.new");
  EXPECT_THAT(Text(st), HasSubstr("timed out"));
  // Reads a missing part as empty, so the next expectation fails if what had arrived was thrown
  // away. The upper bound then shows that the deadline ended the transfer and not its completion.
  const std::string part = ReadOr(PartPath(cache, first), "");
  EXPECT_GT(part.size(), 0u);
  EXPECT_LT(static_cast<int64_t>(part.size()), first.encoded_size);
}

// A download cut off at random points over and over, by the server and by the client, resumes
// each time where it stopped: no chunk that was complete is asked for again, and every byte that
// arrived is kept.
TEST_F(FeedTest, InterruptedDownloadsResumeWithoutRefetching) {
  const std::string v2 = Pseudorandom(10 * kMiB, 77);
  auto next = peer().Publish("2.0.0", v2);
  ASSERT_TRUE(next) << Text(next);
  const int64_t total = testing::EncodedBytesMissing(next->manifest);
  ASSERT_GE(next->manifest.chunks.size(), 6u);
  const std::string cache = peer().dir() + "/cas";
  const std::string out = peer().dir() + "/fenwyr.new";
  // The fixed seed makes the cut points the same in each run, so a failure can be repeated.
  std::mt19937_64 rng(2026);
  int64_t received = 0;
  int attempts = 0;
  std::set<std::string> complete;  // chunk paths in the cache before the current attempt
  for (;; ++attempts) {
    ASSERT_LT(attempts, 40);
    // The log has to cover one attempt only. A chunk finished in attempt 0 was rightly requested
    // then and is in the complete set from there on, so the old entry would look like a second
    // request in attempt 1. The cache is left as it is.
    ASSERT_TRUE(peer().Reset());
    // Cut off by the server (a connection dropped) and by the client (cancelled), by turns.
    const bool last = attempts >= 10;
    const int64_t at = std::uniform_int_distribution<int64_t>(1, total / 4)(rng);
    if (!last && attempts % 2 == 0) {
      // The limit counts only bytes sent for paths under chunks/. The documents of the check come
      // through whole, so a cut always falls into the download itself.
      ASSERT_TRUE(
          peer().SetFaults({{"rules", json::array()},
                            {"cutTotal", {{"bytes", at}, {"prefix", peer().Path("chunks/")}}}}));
    }
    auto cancellable = base::Context::WithCancel(base::Context::Background());
    const base::Context ctx = cancellable.first;
    const base::CancelFunc& cancel = cancellable.second;
    ProgressLog progress;
    const ProgressFunc record = progress.Func();
    const bool cancels = !last && attempts % 2 == 1;
    auto p = peer().NewProvider(
        peer().Install("fenwyr", "unrelated"),
        [&](const Progress& report) {
          // Records before cancelling, so the bytes of the report that triggers it are still
          // counted. Later reports are past the threshold as well and call cancel again, so it has
          // to tolerate repeated calls.
          record(report);
          if (cancels && report.downloaded_bytes >= at) cancel();
        },
        cache);
    // The check runs on a context of its own. Only the download is given the one that can be
    // cancelled.
    const Release r = MustCheck(*p, "2.0.0", "1.0.0");
    auto st = p->Download(ctx, r, out);
    // A cancelled attempt may still succeed, when the threshold is reached too late to stop it or
    // not at all. Only a failure has to carry the cancellation's text.
    if (cancels && !st) {
      EXPECT_EQ(Text(st), "context canceled");
    }
    received += progress.MaxDownloaded();
    for (const auto& req : peer().Requests()) {
      const std::string path = req["path"];
      EXPECT_FALSE(complete.contains(path))
          << "attempt " << attempts << " asked again for " << path;
    }
    // The cache is read after the requests were judged, so a chunk finished in this attempt is
    // held against the next one and not against the attempt that fetched it.
    for (const auto& c : next->manifest.chunks) {
      if (Cached(cache, c)) complete.insert(peer().Path(c.path));
    }
    if (st) break;
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_EQ(ReadOr(out), v2);
  // The sum over the attempts equals one complete transfer. A byte fetched twice would push it
  // above the total, so bytes lost between a cut and the next attempt would show here.
  EXPECT_EQ(received, total);
  // Counts the attempts that failed, as the successful one leaves the loop before the increment.
  // It guards the test itself: with fewer cuts, resuming would hardly have been tried.
  EXPECT_GE(attempts, 3);
}

// Two downloads wanting the same chunk at once: one transfers it, the other waits for the chunk's
// lock and finds it in the cache.
TEST_F(FeedTest, OneTransferForAChunkWantedTwice) {
  auto next = peer().Publish("2.0.0", Pseudorandom(kMiB, 8));
  ASSERT_TRUE(next) << Text(next);
  auto p = peer().NewProvider(peer().Install("fenwyr", "x"), nullptr, peer().dir() + "/cas");
  const updatefeed::Chunk& chunk = next->manifest.chunks[0];
  std::vector<std::string> results(4);
  {
    // The threads are joined when this vector goes out of scope. The inner block is therefore what
    // makes it correct to read the results after it, and each thread writes only its own element,
    // so they need no lock.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < results.size(); ++i) {
      tasks.emplace_back([&, i] {
        Fetcher fetcher;
        TransferCounters counters;
        counters.network_total = chunk.encoded_size;
        // Goes straight to the step Download uses for a single chunk, with a fetcher and counters
        // per thread. What the four share is the provider and the cache directory, where the
        // chunk's lock lives.
        results[i] =
            Text(p->impl().DownloadChunk(base::Context::Background(), fetcher, &counters, chunk));
      });
    }
  }
  EXPECT_THAT(results, ::testing::Each(""));
  EXPECT_EQ(peer().RequestsFor(peer().Path(chunk.path)).size(), 1u);
  EXPECT_TRUE(Cached(peer().dir() + "/cas", chunk));
}

// Nothing unverified takes the output's name: a manifest whose signed artifact digest is not
// that of its chunks, a release record whose signature was changed after the check, a writer
// that fails, an older release no one chose.
TEST_F(FeedTest, NothingUnverifiedIsStaged) {
  const std::string v2 = Pseudorandom(2 * kMiB, 6);
  auto next = peer().Publish("2.0.0", v2);
  ASSERT_TRUE(next) << Text(next);
  const std::string out_dir = peer().dir() + "/out";
  fs::create_directories(out_dir);
  const std::string out = out_dir + "/fenwyr.new";
  // Occupies the output's name from the start. Each failed attempt below has to leave this content
  // untouched and no other name beside it.
  testing::WriteFile(out, "an earlier staged build");
  auto p = peer().NewProvider(peer().Install("fenwyr", "x"));

  // The artifact digest signed, but not the chunks' digest.
  feedbuilder::Published wrong = *next;
  // Has the same size as the real artifact, so a size check cannot catch the difference. Its
  // digest and signature fit each other, so the check accepts the release and only rebuilding the
  // file from its chunks reveals the mismatch.
  const std::string other = Pseudorandom(wrong.manifest.artifact.size, 99);
  wrong.manifest.artifact.sha256 = base::HexEncode(SHA256(other));
  auto sig = feedbuilder::SignDigestOf(peer().key_file, other);
  ASSERT_TRUE(sig);
  wrong.manifest.artifact.signature = base::Base64Encode(*sig);
  ASSERT_EQ(Text(feedbuilder::WriteDocuments(peer().feed_root, peer().key_file, &wrong, true)), "");
  ProgressLog progress;
  auto q = peer().NewProvider(peer().Install("fenwyr", "x"), progress.Func());
  const Release bad_digest = MustCheck(*q, "2.0.0", "1.0.0");
  EXPECT_EQ(Text(q->Download(base::Context::Background(), bad_digest, out)),
            "selfupdate: reconstructed artifact hash mismatch");
  EXPECT_FALSE(progress.Last("complete"));
  EXPECT_EQ(ReadOr(out), "an earlier staged build");
  EXPECT_EQ(Entries(out_dir), std::set<std::string>{"fenwyr.new"});

  // The right feed again; a record whose signature no longer matches.
  ASSERT_EQ(Text(feedbuilder::WriteDocuments(peer().feed_root, peer().key_file, &*next, true)), "");
  Release tampered = MustCheck(*p, "2.0.0", "1.0.0");
  // Changes the record in memory after a check that passed. The digest is still right, so the
  // rebuilt file matches it, and the error shows that the download verifies the signature itself
  // instead of relying on the earlier check.
  tampered.metadata.manifest->artifact.signature = wrong.manifest.artifact.signature;
  EXPECT_EQ(Text(p->Download(base::Context::Background(), tampered, out)),
            "selfupdate: reconstructed artifact signature invalid");
  EXPECT_EQ(Entries(out_dir), std::set<std::string>{"fenwyr.new"});

  // A sink that fails on the second chunk ends the rebuild with its error.
  ASSERT_GE(next->manifest.chunks.size(), 2u);
  const Release good = MustCheck(*p, "2.0.0", "1.0.0");
  int calls = 0;
  // Drives the rebuild with a sink of the test's own in place of a file. The sink's error comes
  // back unchanged, with no prefix.
  auto rebuilt = p->impl().Rebuild(
      base::Context::Background(), good,
      [&](std::string_view) -> base::Status {
        if (++calls == 2) return base::Fail("disk full");
        return base::Ok();
      },
      nullptr);
  EXPECT_EQ(Text(rebuilt), "disk full");

  // An older release, allowed for the check, and then no longer.
  auto older =
      peer().Publish("0.5.0", Pseudorandom(kMiB, 4), feedbuilder::ReleaseDocument::kRelease, false);
  ASSERT_TRUE(older);
  // The permission belongs to the provider and not to the release record. Taking it back after the
  // check makes the download refuse a record that was acceptable when it was obtained.
  p->AllowOlderRelease("0.5.0");
  const Release downgrade = MustCheck(*p, "0.5.0", "1.0.0");
  p->AllowOlderRelease("");
  EXPECT_THAT(Text(p->Download(base::Context::Background(), downgrade, out)),
              HasSubstr("selfupdate: release 0.5.0 is not newer than the running version 1.0.0"));
  EXPECT_EQ(ReadOr(out), "an earlier staged build");

  // And the good one lands.
  ASSERT_EQ(Text(p->Download(base::Context::Background(), good, out)), "");
  EXPECT_EQ(ReadOr(out), v2);
  EXPECT_EQ(Entries(out_dir), std::set<std::string>{"fenwyr.new"});
}

// A download cut by a crash leaves its temporary file; the next download of the same output
// removes those a day old and leaves everything else: a younger one (another download may still
// be writing it), other names, a directory, a link and what it points to.
// Download after download into one cache: what stays is what the last release is made of.
TEST_F(FeedTest, TheCacheKeepsOnlyTheLastReleasesChunks) {
  // The clean-up needs no call of its own: a successful download trims the cache to the blocks of
  // the release it just built, leaving files that are not the cache's.
  const std::string cache = peer().dir() + "/cas";
  const std::string out = peer().dir() + "/fenwyr.new";
  auto first = peer().Publish("1.5.0", Pseudorandom(3 * kMiB, 11));
  ASSERT_TRUE(first) << Text(first);
  auto p = peer().NewProvider(peer().Install("fenwyr", "x"), nullptr, cache);
  Release r = MustCheck(*p, "1.5.0", "1.0.0");
  ASSERT_EQ(Text(p->Download(base::Context::Background(), r, out)), "");
  // Beside the blocks: a part of a chunk of neither release, and a file of someone else's.
  const updatefeed::Chunk& gone = first->manifest.chunks.back();
  testing::WriteFile(PartPath(cache, gone), "partial");
  testing::WriteFile(cache + "/sha256/notes.txt", "mine");

  // The next release shares its first megabyte with this one.
  auto second = peer().Publish("2.0.0", Pseudorandom(kMiB, 11) + Pseudorandom(2 * kMiB, 12));
  ASSERT_TRUE(second) << Text(second);
  r = MustCheck(*p, "2.0.0", "1.5.0");
  ASSERT_EQ(Text(p->Download(base::Context::Background(), r, out)), "");
  // The comparison is exact in both directions: a block of 1.5.0 left over, the planted part, or a
  // missing block of 2.0.0 would each make the sets differ.
  std::set<std::string> want, have;
  for (const auto& c : second->manifest.chunks)
    want.insert(*updatechunks::Cache(cache).BlockPath(*updatechunks::ParseHash(c.sha256)));
  for (const auto& e : fs::recursive_directory_iterator(cache)) {
    if (e.is_regular_file()) have.insert(e.path().string());
  }
  want.insert(cache + "/sha256/notes.txt");
  EXPECT_EQ(have, want);
}

// Once the release runs for good, the installed executable is the next basis: its blocks go, and
// only what an unfinished download fetched in part stays.
TEST_F(FeedTest, AnInstalledReleaseLeavesOnlyPartsInTheCache) {
  const std::string cache = peer().dir() + "/cas";
  const std::string out = peer().dir() + "/fenwyr.new";
  auto release = peer().Publish("1.5.0", Pseudorandom(3 * kMiB, 13));
  ASSERT_TRUE(release) << Text(release);
  auto p = peer().NewProvider(peer().Install("fenwyr", "x"), nullptr, cache);
  Release r = MustCheck(*p, "1.5.0", "1.0.0");
  ASSERT_EQ(Text(p->Download(base::Context::Background(), r, out)), "");
  // Planted after the download has finished, and for a chunk of the same release whose block is in
  // the cache. Installed() then has to tell the two apart by their names, removing the block and
  // keeping the part.
  const std::string part = PartPath(cache, release->manifest.chunks.front());
  testing::WriteFile(part, "partial");
  testing::WriteFile(cache + "/sha256/notes.txt", "mine");
  p->Installed();
  std::set<std::string> have;
  for (const auto& e : fs::recursive_directory_iterator(cache)) {
    if (e.is_regular_file()) have.insert(e.path().string());
  }
  EXPECT_EQ(have, (std::set<std::string>{part, cache + "/sha256/notes.txt"}));
}

// Fills the output's directory with leftovers that differ in name, kind, age and lock, then runs
// one download into it. A leftover goes only if its name has the exact form of a temporary of this
// output, it is a regular file, no one holds its lock and it is not brand new.
TEST_F(FeedTest, TemporariesOfCutDownloadsGoWithTheNextDownload) {
  auto next = peer().Publish("2.0.0", Pseudorandom(kMiB, 8));
  ASSERT_TRUE(next) << Text(next);
  const std::string out_dir = peer().dir() + "/out";
  const std::string elsewhere = peer().dir() + "/elsewhere";
  fs::create_directories(out_dir);
  testing::WriteFile(elsewhere, "not ours");
  const std::string id(32, 'a');
  enum Kind { kFile, kDir, kLink };
  struct Stray {
    std::string name;
    Kind kind;
    // Age alone does not decide: the unlocked file of 2 minutes goes, while the locked one of 48 *
    // 60 minutes, two days, stays. An age of 0 protects a file that its maker may not have locked
    // yet.
    int minutes_old;
    bool kept;
    bool held = false;  // locked, as a download under way in another process holds its file
  };
  const std::vector<Stray> strays = {
      {".fenwyr.new-" + id + ".tmp", kFile, 48 * 60, false},
      {".fenwyr.new-1734567890123456789.tmp", kFile, 25 * 60, false},
      // Its download is gone: the lock went with it.
      {".fenwyr.new-" + std::string(32, 'b') + ".tmp", kFile, 2, false},
      {".fenwyr.new-" + std::string(32, 'e') + ".tmp", kFile, 48 * 60, true, true},
      // Made a moment ago, perhaps not locked yet.
      {".fenwyr.new-" + std::string(32, 'f') + ".tmp", kFile, 0, true},
      {".fenwyr.new-" + std::string(32, 'c') + ".tmp", kDir, 48 * 60, true},
      {".fenwyr.new-" + std::string(32, 'd') + ".tmp", kLink, 48 * 60, true},
      {".fenwyr.new-" + std::string(32, 'A') + ".tmp", kFile, 48 * 60, true},
      {".fenwyr.new-" + id + ".tmp.x", kFile, 48 * 60, true},
      {".fenwyr.new-x" + id + ".tmp", kFile, 48 * 60, true},
      {".fenwyr.new-.tmp", kFile, 48 * 60, true},
      {".fenwyr-" + id + ".tmp", kFile, 48 * 60, true},
      {".tmp-fenwyr.new-" + id, kFile, 48 * 60, true},
  };
  std::set<std::string> want = {"fenwyr.new"};
  std::vector<int> held;
  for (const Stray& s : strays) {
    const std::string path = out_dir + "/" + s.name;
    if (s.kind == kFile) testing::WriteFile(path, "cut short");
    if (s.kind == kDir) fs::create_directory(path);
    if (s.kind == kLink) fs::create_symlink(elsewhere, path);
    // The times are set after the entry is created, because writing the file would make it new
    // again.
    const time_t then = ::time(nullptr) - s.minutes_old * 60;
    const timespec times[2] = {{.tv_sec = then, .tv_nsec = 0}, {.tv_sec = then, .tv_nsec = 0}};
    // Without AT_SYMLINK_NOFOLLOW the call would date the link's target and leave the link itself
    // new, and it would then be kept for its age and not for being a link.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << s.name;
    if (s.kind == kLink) {
      // The target is made old as well, so that a clean-up that followed the link could not spare
      // it merely for being recent.
      ASSERT_EQ(::utimensat(AT_FDCWD, elsewhere.c_str(), times, 0), 0);
    }
    if (s.kept) want.insert(s.name);
    if (s.held) {
      // Locked through a descriptor of another open file, as another process's would be.
      held.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      // A flock lock belongs to the open file and ends when its last descriptor is closed. The
      // descriptors are collected in the vector for that reason and closed only after the
      // directory has been compared.
      ASSERT_EQ(::flock(held.back(), LOCK_EX), 0);
    }
  }

  auto p = peer().NewProvider(peer().Install("fenwyr", "x"));
  const Release r = MustCheck(*p, "2.0.0", "1.0.0");
  ASSERT_EQ(Text(p->Download(base::Context::Background(), r, out_dir + "/fenwyr.new")), "");
  // Compares the full listing, so it also shows that the download left no temporary of its own
  // behind.
  EXPECT_EQ(Entries(out_dir), want);
  EXPECT_EQ(ReadOr(elsewhere), "not ours");
  for (const int fd : held) ::close(fd);
}

}  // namespace
}  // namespace fenwyr::selfupdate
