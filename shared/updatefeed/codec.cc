#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "shared/updatefeed/updatefeed.h"

namespace fenwyr::updatefeed {
namespace {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;
using nlohmann::json;

constexpr size_t kMaxDepth = 64;

// Builds the document while refusing what nlohmann's own reader would let through: a key twice
// in one object (readers disagree on which one counts) and nesting past kMaxDepth. It never
// recurses, so the depth of the input costs no stack. (Its null root is made without throwing;
// clang-tidy sees only the general constructor that the null one delegates to.)
// NOLINTNEXTLINE(bugprone-exception-escape)
class StrictBuilder : public nlohmann::json_sax<json> {
 public:
  json& root() { return root_; }
  const std::string& failure() const { return failure_; }

  bool null() override { return Add(json(nullptr)); }
  bool boolean(bool v) override { return Add(json(v)); }
  bool number_integer(number_integer_t v) override { return Add(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Add(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Add(json(v)); }
  bool string(string_t& v) override { return Add(json(std::move(v))); }
  bool binary(binary_t& v) override { return Add(json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return Open(json::object()); }
  bool start_array(std::size_t) override { return Open(json::array()); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second) {
      failure_ = Where(frames_.size()) + "duplicate key " + base::Quote(k);
      return false;
    }
    f.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // "[json.exception.parse_error.101] parse error at line 1, ...": the tag tells a reader
    // nothing.
    std::string_view what = ex.what();
    if (const size_t end = what.find("] "); !what.empty() && what[0] == '[' && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    failure_ = "invalid JSON: " + std::string(what);
    return false;
  }

 private:
  struct Frame {
    json* node = nullptr;
    std::set<std::string> keys;
    std::string key;   // the object's key whose value comes next
    size_t count = 0;  // the array's elements so far
  };

  // "currentRelease: manifest: " for the first `depth` frames: the place a message is about.
  std::string Where(size_t depth) const {
    std::string out;
    for (size_t i = 0; i + 1 < depth; ++i) {
      const Frame& f = frames_[i];
      if (f.node->is_object()) {
        if (!out.empty()) out += ": ";
        out += f.key;
      } else {
        out += "[" + std::to_string(f.count - 1) + "]";
      }
    }
    if (!out.empty()) out += ": ";
    return out;
  }

  json* Place(json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& f = frames_.back();
    if (f.node->is_array()) {
      ++f.count;
      f.node->push_back(std::move(value));
      return &f.node->back();
    }
    json& slot = (*f.node)[f.key];
    slot = std::move(value);
    return &slot;
  }

  bool Add(json value) {
    Place(std::move(value));
    return true;
  }

  bool Open(json container) {
    if (frames_.size() >= kMaxDepth) {
      failure_ = "invalid JSON: nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    json* node = Place(std::move(container));
    frames_.push_back(Frame{.node = node});
    return true;
  }

  bool Close() {
    frames_.pop_back();
    return true;
  }

  json root_;
  std::vector<Frame> frames_;
  std::string failure_;
};

Result<json> ParseStrict(std::string_view text) {
  if (!base::IsValidUTF8(text)) return Fail("document is not valid UTF-8");
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return Fail("invalid JSON: byte order mark");
  StrictBuilder builder;
  const bool ok = json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok) {
    return Fail(builder.failure().empty() ? std::string("invalid JSON") : builder.failure());
  }
  if (!builder.root().is_object()) return Fail("document must be a JSON object");
  return std::move(builder.root());
}

// Reads the listed keys of one object; messages name the key below `where`.
class Fields {
 public:
  Fields(const json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  Status Text(const char* key, std::string& out) const {
    const json* v = Find(key);
    if (v == nullptr) return Ok();
    if (!v->is_string()) return Fail(At(key) + ": must be a string");
    out = v->get<std::string>();
    return Ok();
  }

  Status Int(const char* key, int64_t& out) const {
    const json* v = Find(key);
    if (v == nullptr) return Ok();
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
      return Ok();
    }
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v->get<uint64_t>());
      return Ok();
    }
    return Fail(At(key) + ": must be a 64-bit integer");
  }

  Status Unsigned(const char* key, uint64_t& out) const {
    const json* v = Find(key);
    if (v == nullptr) return Ok();
    if (v->is_number_unsigned()) {
      out = v->get<uint64_t>();
      return Ok();
    }
    // nlohmann keeps non-negative integers unsigned; a signed one here is negative.
    return Fail(At(key) + ": must be an unsigned 64-bit integer");
  }

  // Decodes the object under `key` with `decode`; an absent key leaves the record empty.
  template <typename T>
  Status Object(const char* key, T& out,
                const std::function<Status(const Fields&, T&)>& decode) const {
    const json* v = Find(key);
    if (v == nullptr) return Ok();
    if (!v->is_object()) return Fail(At(key) + ": must be an object");
    return decode(Fields(*v, At(key) + ": "), out);
  }

  template <typename T>
  Status List(const char* key, std::vector<T>& out,
              const std::function<Status(const Fields&, T&)>& decode) const {
    const json* v = Find(key);
    if (v == nullptr) return Ok();
    if (!v->is_array()) return Fail(At(key) + ": must be an array");
    out.clear();
    out.reserve(v->size());
    for (size_t i = 0; i < v->size(); ++i) {
      const std::string at = At(key) + "[" + std::to_string(i) + "]";
      const json& e = (*v)[i];
      if (!e.is_object()) return Fail(at + ": must be an object");
      T item;
      if (auto st = decode(Fields(e, at + ": "), item); !st) return st;
      out.push_back(std::move(item));
    }
    return Ok();
  }

 private:
  // The value under `key`; nullptr when it is absent or null, which leaves the field empty.
  const json* Find(const char* key) const {
    const auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::string At(const char* key) const { return where_ + key; }

  const json& obj_;
  std::string where_;
};

// Runs the reads in order and stops at the first failure.
Status All(std::initializer_list<std::function<Status()>> steps) {
  for (const auto& step : steps) {
    if (auto st = step(); !st) return st;
  }
  return Ok();
}

Status DecodeManifestRef(const Fields& f, ManifestRef& r) {
  return All({[&] { return f.Text("digest", r.digest); }, [&] { return f.Text("path", r.path); },
              [&] { return f.Int("size", r.size); },
              [&] { return f.Text("signaturePath", r.signature_path); }});
}

Status DecodeInstaller(const Fields& f, Installer& r) {
  return All({[&] { return f.Text("fileName", r.file_name); },
              [&] { return f.Text("path", r.path); }, [&] { return f.Int("size", r.size); },
              [&] { return f.Text("sha256", r.sha256); },
              [&] { return f.Text("signature", r.signature); },
              [&] { return f.Text("signaturePath", r.signature_path); }});
}

Status DecodeRelease(const Fields& f, ReleaseRef& r) {
  return All(
      {[&] { return f.Text("schema", r.schema); }, [&] { return f.Text("version", r.version); },
       [&] { return f.Text("platform", r.platform); }, [&] { return f.Text("arch", r.arch); },
       [&] { return f.Object<ManifestRef>("manifest", r.manifest, DecodeManifestRef); },
       [&] { return f.Object<Installer>("installer", r.installer, DecodeInstaller); },
       [&] { return f.Text("releaseNotes", r.release_notes); }});
}

Status DecodeChannel(const Fields& f, ChannelIndex& r) {
  return All(
      {[&] { return f.Text("schema", r.schema); }, [&] { return f.Text("channel", r.channel); },
       [&] { return f.Unsigned("generation", r.generation); },
       [&] { return f.Text("updatedAt", r.updated_at); },
       [&] { return f.Text("currentVersion", r.current_version); },
       [&] { return f.Object<ReleaseRef>("currentRelease", r.current_release, DecodeRelease); }});
}

Status DecodeArtifact(const Fields& f, Artifact& r) {
  return All({[&] { return f.Text("fileName", r.file_name); },
              [&] { return f.Int("size", r.size); }, [&] { return f.Text("sha256", r.sha256); },
              [&] { return f.Text("signature", r.signature); }});
}

Status DecodeChunking(const Fields& f, Chunking& r) {
  return All(
      {[&] { return f.Text("scheme", r.scheme); }, [&] { return f.Int("minSize", r.min_size); },
       [&] { return f.Int("avgSize", r.avg_size); }, [&] { return f.Int("maxSize", r.max_size); },
       [&] { return f.Int("normalization", r.normalization); }});
}

Status DecodeChunk(const Fields& f, Chunk& r) {
  return All({[&] { return f.Int("index", r.index); }, [&] { return f.Int("offset", r.offset); },
              [&] { return f.Int("rawSize", r.raw_size); },
              [&] { return f.Int("encodedSize", r.encoded_size); },
              [&] { return f.Text("sha256", r.sha256); },
              [&] { return f.Text("encodedSha256", r.encoded_sha256); },
              [&] { return f.Text("path", r.path); }});
}

Status DecodeManifest(const Fields& f, Manifest& r) {
  return All(
      {[&] { return f.Text("schema", r.schema); }, [&] { return f.Text("version", r.version); },
       [&] { return f.Text("platform", r.platform); }, [&] { return f.Text("arch", r.arch); },
       [&] { return f.Object<Artifact>("artifact", r.artifact, DecodeArtifact); },
       [&] { return f.Object<Chunking>("chunking", r.chunking, DecodeChunking); },
       [&] { return f.List<Chunk>("chunks", r.chunks, DecodeChunk); }});
}

template <typename T>
Result<T> Parse(std::string_view text, Status (*decode)(const Fields&, T&)) {
  auto doc = ParseStrict(text);
  if (!doc) return Fail(doc.error());
  T out;
  if (auto st = decode(Fields(*doc, ""), out); !st) return Fail(st.error());
  return out;
}

// Objects are built from lists so the keys keep the order written here.
base::Json ManifestRefJSON(const ManifestRef& r) {
  return {{"digest", r.digest},
          {"path", r.path},
          {"size", r.size},
          {"signaturePath", r.signature_path}};
}

base::Json InstallerJSON(const Installer& r) {
  return {{"fileName", r.file_name},  {"path", r.path},
          {"size", r.size},           {"sha256", r.sha256},
          {"signature", r.signature}, {"signaturePath", r.signature_path}};
}

base::Json ReleaseJSON(const ReleaseRef& r) {
  base::Json j = {{"schema", r.schema},
                  {"version", r.version},
                  {"platform", r.platform},
                  {"arch", r.arch},
                  {"manifest", ManifestRefJSON(r.manifest)},
                  {"installer", InstallerJSON(r.installer)}};
  if (!r.release_notes.empty()) j["releaseNotes"] = r.release_notes;
  return j;
}

base::Json ChunkJSON(const Chunk& c) {
  return {{"index", c.index},      {"offset", c.offset},
          {"rawSize", c.raw_size}, {"encodedSize", c.encoded_size},
          {"sha256", c.sha256},    {"encodedSha256", c.encoded_sha256},
          {"path", c.path}};
}

}  // namespace

Result<ChannelIndex> ParseChannelIndex(std::string_view text) {
  return Parse<ChannelIndex>(text, DecodeChannel);
}

Result<ReleaseRef> ParseReleaseRef(std::string_view text) {
  return Parse<ReleaseRef>(text, DecodeRelease);
}

Result<Manifest> ParseManifest(std::string_view text) {
  return Parse<Manifest>(text, DecodeManifest);
}

std::string ToJSON(const ChannelIndex& doc) {
  return base::WriteJSON(base::Json{{"schema", doc.schema},
                                    {"channel", doc.channel},
                                    {"generation", doc.generation},
                                    {"updatedAt", doc.updated_at},
                                    {"currentVersion", doc.current_version},
                                    {"currentRelease", ReleaseJSON(doc.current_release)}});
}

std::string ToJSON(const ReleaseRef& doc) { return base::WriteJSON(ReleaseJSON(doc)); }

std::string ToJSON(const Manifest& doc) {
  const Artifact& a = doc.artifact;
  const Chunking& c = doc.chunking;
  base::Json chunks = base::Json::array();
  for (const Chunk& chunk : doc.chunks) chunks.push_back(ChunkJSON(chunk));
  return base::WriteJSON(base::Json{{"schema", doc.schema},
                                    {"version", doc.version},
                                    {"platform", doc.platform},
                                    {"arch", doc.arch},
                                    {"artifact",
                                     {{"fileName", a.file_name},
                                      {"size", a.size},
                                      {"sha256", a.sha256},
                                      {"signature", a.signature}}},
                                    {"chunking",
                                     {{"scheme", c.scheme},
                                      {"minSize", c.min_size},
                                      {"avgSize", c.avg_size},
                                      {"maxSize", c.max_size},
                                      {"normalization", c.normalization}}},
                                    {"chunks", std::move(chunks)}});
}

}  // namespace fenwyr::updatefeed
