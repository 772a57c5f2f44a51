#pragma once

// The interface's client of the service's knowledge base: collections with their access lists,
// shared entries with paging and search, and the user's personal copies of entries. Nothing is
// kept locally; every call is one RPC made afresh.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/services/authsvc/runtime.h"
#include "internal/services/svcclient/svcclient.h"

namespace fenwyr::knowledgesvc {

inline constexpr std::chrono::milliseconds kCallTimeout{10'000};

struct AclInfo {
  std::string id, collection_id, subject_user_id, tag;
  bool can_read = false;
  bool can_write = false;
};
void to_json(base::Json& j, const AclInfo& a);

struct AclInput {
  std::string subject_user_id, tag;
  bool can_read = false;
  bool can_write = false;
};
// Missing keys read as empty or false.
void from_json(const base::Json& j, AclInput& a);

struct CollectionInfo {
  std::string id, name, description, owner_user_id;
  int64_t entry_count = 0;
  std::vector<AclInfo> acls;  // an empty list, never null
  int64_t created_at = 0;
  int64_t updated_at = 0;
};
void to_json(base::Json& j, const CollectionInfo& c);

struct EntryInfo {
  std::string id, collection_id, title, body;
  std::optional<std::vector<std::string>> tags;  // null when the entry has none
  std::string author_user_id;
  int64_t version = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};
void to_json(base::Json& j, const EntryInfo& e);

struct PersonalEntryInfo {
  std::string id, source_entry_id, owner_user_id, title, body;
  std::optional<std::vector<std::string>> tags;  // null when the copy has none
  int64_t base_version = 0;
  bool stale = false;
  int64_t source_version = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};
void to_json(base::Json& j, const PersonalEntryInfo& e);

// A page of entries and the number of entries in all.
using EntryPage = std::pair<std::vector<EntryInfo>, int64_t>;

// The knowledge base calls bound to the interface, each one RPC.
class Service {
 public:
  // `tokens` may be null; the configured URL is trimmed and may be empty (then the signed-in
  // user's stored URL is used). Each RPC ends after `timeout`.
  Service(std::shared_ptr<authsvc::Runtime> tokens, std::string_view configured_url = "",
          std::chrono::milliseconds timeout = kCallTimeout);

  // Bound to the interface.
  base::Result<std::vector<CollectionInfo>> ListCollections();
  base::Result<CollectionInfo> UpsertCollection(const std::string& id, const std::string& name,
                                                const std::string& description,
                                                const std::vector<AclInput>& acls);
  base::Status DeleteCollection(const std::string& id);
  base::Result<EntryPage> ListEntries(const std::string& collection_id, const std::string& tag,
                                      int32_t page, int32_t page_size);
  base::Result<EntryPage> SearchEntries(const std::string& query, const std::string& collection_id,
                                        const std::string& tag, int32_t page, int32_t page_size);
  base::Result<EntryInfo> GetEntry(const std::string& id);
  base::Result<EntryInfo> UpsertEntry(const std::string& id, const std::string& collection_id,
                                      const std::string& title, const std::string& body,
                                      const std::vector<std::string>& tags);
  base::Status DeleteEntry(const std::string& id);
  base::Result<PersonalEntryInfo> ForkPersonalEntry(const std::string& source_entry_id);
  base::Result<std::vector<PersonalEntryInfo>> ListPersonalEntries();
  base::Result<PersonalEntryInfo> UpdatePersonalEntry(const std::string& id,
                                                      const std::string& title,
                                                      const std::string& body,
                                                      const std::vector<std::string>& tags);
  base::Status DeletePersonalEntry(const std::string& id);
  base::Result<PersonalEntryInfo> RebasePersonalEntry(const std::string& id,
                                                      bool overwrite_with_source);

 private:
  svcclient::Resolver resolver_;
  std::chrono::milliseconds timeout_;
};

}  // namespace fenwyr::knowledgesvc
