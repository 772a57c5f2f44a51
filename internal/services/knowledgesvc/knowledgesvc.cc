/*
 * Turns typed knowledge base calls into RPCs, their replies into plain structs, and those structs
 * into JSON. Each Service method fills a protobuf request, hands it to the local Invoke with a
 * step label and a client method, passes an error back if that fails, and otherwise runs any
 * content of the reply through a converter. The methods share just the resolver and the timeout
 * set at construction, and none relies on another having run first. Missing tags become null while
 * a missing access list stays an empty list, and the JSON writers carry that difference through.
 */
#include "internal/services/knowledgesvc/knowledgesvc.h"

#include "fenwyr/v1/fenwyrv1connect/knowledge.connect.h"
#include "internal/utils/logx/logx.h"

namespace fenwyr::knowledgesvc {
namespace {

using Client = v1::fenwyrv1connect::KnowledgeServiceClient;

// Every call's RPC ends after the service's timeout.
template <typename Req, typename Res>
base::Result<Res> Invoke(const svcclient::Resolver& resolver, std::chrono::milliseconds timeout,
                         std::string_view step, Req msg,
                         svcclient::Method<Client, Req, Res> method) {
  // The background context carries no cancellation from the caller, so the timeout is what bounds
  // the wait. The step becomes a label such as "knowledgesvc: list entries".
  return svcclient::Invoke(resolver, base::Context::Background(), timeout,
                           "knowledgesvc: " + std::string(step), std::move(msg), method);
}

// Folds an empty repeated field into nullopt, which TagsJson later writes as null. Two tags "a"
// and "b" come out as a vector of both, in the same order.
std::optional<std::vector<std::string>> Tags(
    const google::protobuf::RepeatedPtrField<std::string>& tags) {
  if (tags.empty()) return std::nullopt;
  return std::vector<std::string>(tags.begin(), tags.end());
}

// The values are matched to AclInfo by position. Its first four fields are all strings, so
// reordering them there or here would still compile but put values in the wrong fields.
AclInfo ToAclInfo(const v1::KnowledgeAcl& a) {
  return {a.id(), a.collection_id(), a.subject_user_id(), a.tag(), a.can_read(), a.can_write()};
}

// An absent message reads as the default instance: every field empty.
CollectionInfo ToCollectionInfo(const v1::KnowledgeCollection& c) {
  // Designated initializers must follow the order in which the struct declares its fields. The
  // times are Unix milliseconds, copied without conversion.
  CollectionInfo out{.id = c.id(),
                     .name = c.name(),
                     .description = c.description(),
                     .owner_user_id = c.owner_user_id(),
                     .entry_count = c.entry_count(),
                     .acls = {},
                     .created_at = c.created_at_unix_ms(),
                     .updated_at = c.updated_at_unix_ms()};
  // With no rules in the message the loop adds nothing, and the list is written to JSON as [] and
  // not null.
  for (const auto& a : c.acls()) out.acls.push_back(ToAclInfo(a));
  return out;
}

// Given a default instance, this yields empty strings, zero numbers and null tags, so an empty id
// is the sign that a reply carried no entry.
EntryInfo ToEntryInfo(const v1::KnowledgeEntry& e) {
  return {.id = e.id(),
          .collection_id = e.collection_id(),
          .title = e.title(),
          .body = e.body(),
          .tags = Tags(e.tags()),
          .author_user_id = e.author_user_id(),
          .version = e.version(),
          .created_at = e.created_at_unix_ms(),
          .updated_at = e.updated_at_unix_ms()};
}

// The stale flag and both version numbers are copied from the message; nothing here compares the
// versions to work out staleness.
PersonalEntryInfo ToPersonalInfo(const v1::KnowledgePersonalEntry& e) {
  return {.id = e.id(),
          .source_entry_id = e.source_entry_id(),
          .owner_user_id = e.owner_user_id(),
          .title = e.title(),
          .body = e.body(),
          .tags = Tags(e.tags()),
          .base_version = e.base_version(),
          .stale = e.stale(),
          .source_version = e.source_version(),
          .created_at = e.created_at_unix_ms(),
          .updated_at = e.updated_at_unix_ms()};
}

// Serves both the list and the search reply, which need only offer entries() and total().
template <typename Resp>
EntryPage ToPage(const Resp& r) {
  // The second member is the total the service reports, not the size of this page: a reply with 20
  // entries and a total of 45 gives 20 items paired with 45.
  EntryPage page{{}, r.total()};
  for (const auto& e : r.entries()) page.first.push_back(ToEntryInfo(e));
  return page;
}

// Both arms are wrapped in Json so that the conditional has one type. The key that uses this value
// is therefore always present, holding an array or null.
base::Json TagsJson(const std::optional<std::vector<std::string>>& tags) {
  return tags ? base::Json(*tags) : base::Json(nullptr);
}

}  // namespace

// The JSON library finds these converters by argument-dependent lookup, so they must stay in the
// same namespace as their structs.
void to_json(base::Json& j, const AclInfo& a) {
  j = base::Json{
      {"id", a.id},   {"collection_id", a.collection_id}, {"subject_user_id", a.subject_user_id},
      {"tag", a.tag}, {"can_read", a.can_read},           {"can_write", a.can_write}};
}

// The defaults stand in for missing keys only; a key present with the wrong type, null included,
// is an error and not a default. For example, {"tag": "x", "can_read": true} leaves
// subject_user_id empty and can_write false.
void from_json(const base::Json& j, AclInput& a) {
  a.subject_user_id = j.value("subject_user_id", "");
  a.tag = j.value("tag", "");
  a.can_read = j.value("can_read", false);
  a.can_write = j.value("can_write", false);
}

// The nested access list is written element by element through the AclInfo overload above.
void to_json(base::Json& j, const CollectionInfo& c) {
  j = base::Json{{"id", c.id},
                 {"name", c.name},
                 {"description", c.description},
                 {"owner_user_id", c.owner_user_id},
                 {"entry_count", c.entry_count},
                 {"acls", c.acls},
                 {"created_at", c.created_at},
                 {"updated_at", c.updated_at}};
}

void to_json(base::Json& j, const EntryInfo& e) {
  j = base::Json{{"id", e.id},
                 {"collection_id", e.collection_id},
                 {"title", e.title},
                 {"body", e.body},
                 {"tags", TagsJson(e.tags)},
                 {"author_user_id", e.author_user_id},
                 {"version", e.version},
                 {"created_at", e.created_at},
                 {"updated_at", e.updated_at}};
}

void to_json(base::Json& j, const PersonalEntryInfo& e) {
  j = base::Json{{"id", e.id},
                 {"source_entry_id", e.source_entry_id},
                 {"owner_user_id", e.owner_user_id},
                 {"title", e.title},
                 {"body", e.body},
                 {"tags", TagsJson(e.tags)},
                 {"base_version", e.base_version},
                 {"stale", e.stale},
                 {"source_version", e.source_version},
                 {"created_at", e.created_at},
                 {"updated_at", e.updated_at}};
}

// Ownership of the token pointer moves into the resolver, and the service itself keeps no copy.
Service::Service(std::shared_ptr<authsvc::Runtime> tokens, std::string_view configured_url,
                 std::chrono::milliseconds timeout)
    : resolver_("knowledgesvc", std::move(tokens), configured_url), timeout_(timeout) {}

// The one call here that logs its failure before returning it; the others leave reporting to the
// caller. A reply with no collections is a success with an empty vector.
base::Result<std::vector<CollectionInfo>> Service::ListCollections() {
  auto r = Invoke(resolver_, timeout_, "list collections", v1::ListCollectionsRequest{},
                  &Client::ListCollections);
  if (!r) {
    logx::For("knowledgesvc").Error("ListCollections failed", {logx::Err(r.error())});
    return base::Fail(r.error());
  }
  std::vector<CollectionInfo> out;
  for (const auto& c : r->collections()) out.push_back(ToCollectionInfo(c));
  return out;
}

// The result is built from the reply and not from the arguments, so the id, entry count and times
// are those the service sent back.
base::Result<CollectionInfo> Service::UpsertCollection(const std::string& id,
                                                       const std::string& name,
                                                       const std::string& description,
                                                       const std::vector<AclInput>& acls) {
  v1::UpsertCollectionRequest req;
  req.set_id(id);
  req.set_name(name);
  req.set_description(description);
  for (const auto& a : acls) {
    // The request owns the added message, so the pointer must not be freed. The input has no rule
    // id or collection id, and none is sent.
    auto* acl = req.add_acls();
    acl->set_subject_user_id(a.subject_user_id);
    acl->set_tag(a.tag);
    acl->set_can_read(a.can_read);
    acl->set_can_write(a.can_write);
  }
  auto r =
      Invoke(resolver_, timeout_, "upsert collection", std::move(req), &Client::UpsertCollection);
  if (!r) return base::Fail(r.error());
  return ToCollectionInfo(r->collection());
}

// Only the RPC's success or failure is reported; the reply's content is not read.
base::Status Service::DeleteCollection(const std::string& id) {
  v1::DeleteCollectionRequest req;
  req.set_id(id);
  auto r =
      Invoke(resolver_, timeout_, "delete collection", std::move(req), &Client::DeleteCollection);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// The page number and size go out as given, so their numbering and limits are the service's to
// decide.
base::Result<EntryPage> Service::ListEntries(const std::string& collection_id,
                                             const std::string& tag, int32_t page,
                                             int32_t page_size) {
  v1::ListEntriesRequest req;
  req.set_collection_id(collection_id);
  req.set_tag(tag);
  req.set_page(page);
  req.set_page_size(page_size);
  auto r = Invoke(resolver_, timeout_, "list entries", std::move(req), &Client::ListEntries);
  if (!r) return base::Fail(r.error());
  // Dereferencing the result is valid only after the error check above.
  return ToPage(*r);
}

base::Result<EntryPage> Service::SearchEntries(const std::string& query,
                                               const std::string& collection_id,
                                               const std::string& tag, int32_t page,
                                               int32_t page_size) {
  v1::SearchEntriesRequest req;
  req.set_query(query);
  req.set_collection_id(collection_id);
  req.set_tag(tag);
  req.set_page(page);
  req.set_page_size(page_size);
  auto r = Invoke(resolver_, timeout_, "search entries", std::move(req), &Client::SearchEntries);
  if (!r) return base::Fail(r.error());
  return ToPage(*r);
}

// A successful reply that lacks an entry gives an EntryInfo with empty fields, not an error.
base::Result<EntryInfo> Service::GetEntry(const std::string& id) {
  v1::GetEntryRequest req;
  req.set_id(id);
  auto r = Invoke(resolver_, timeout_, "get entry", std::move(req), &Client::GetEntry);
  if (!r) return base::Fail(r.error());
  return ToEntryInfo(r->entry());
}

base::Result<EntryInfo> Service::UpsertEntry(const std::string& id,
                                             const std::string& collection_id,
                                             const std::string& title, const std::string& body,
                                             const std::vector<std::string>& tags) {
  v1::UpsertEntryRequest req;
  req.set_id(id);
  req.set_collection_id(collection_id);
  req.set_title(title);
  req.set_body(body);
  // Tags are added in order with duplicates kept. An empty list adds none, and if the reply then
  // has none either, the returned tags are null.
  for (const auto& t : tags) req.add_tags(t);
  auto r = Invoke(resolver_, timeout_, "upsert entry", std::move(req), &Client::UpsertEntry);
  if (!r) return base::Fail(r.error());
  return ToEntryInfo(r->entry());
}

base::Status Service::DeleteEntry(const std::string& id) {
  v1::DeleteEntryRequest req;
  req.set_id(id);
  auto r = Invoke(resolver_, timeout_, "delete entry", std::move(req), &Client::DeleteEntry);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Only the source id is sent; the title, body and tags of the new copy are read from the reply.
base::Result<PersonalEntryInfo> Service::ForkPersonalEntry(const std::string& source_entry_id) {
  v1::ForkPersonalEntryRequest req;
  req.set_source_entry_id(source_entry_id);
  auto r = Invoke(resolver_, timeout_, "fork personal entry", std::move(req),
                  &Client::ForkPersonalEntry);
  if (!r) return base::Fail(r.error());
  return ToPersonalInfo(r->entry());
}

base::Result<std::vector<PersonalEntryInfo>> Service::ListPersonalEntries() {
  auto r = Invoke(resolver_, timeout_, "list personal entries", v1::ListPersonalEntriesRequest{},
                  &Client::ListPersonalEntries);
  if (!r) return base::Fail(r.error());
  std::vector<PersonalEntryInfo> out;
  for (const auto& e : r->entries()) out.push_back(ToPersonalInfo(e));
  return out;
}

// Title, body and tags are all filled from the arguments on each call, with nothing to mark one as
// unchanged, so a caller editing one field should pass the current values of the others.
base::Result<PersonalEntryInfo> Service::UpdatePersonalEntry(const std::string& id,
                                                             const std::string& title,
                                                             const std::string& body,
                                                             const std::vector<std::string>& tags) {
  v1::UpdatePersonalEntryRequest req;
  req.set_id(id);
  req.set_title(title);
  req.set_body(body);
  for (const auto& t : tags) req.add_tags(t);
  auto r = Invoke(resolver_, timeout_, "update personal entry", std::move(req),
                  &Client::UpdatePersonalEntry);
  if (!r) return base::Fail(r.error());
  return ToPersonalInfo(r->entry());
}

base::Status Service::DeletePersonalEntry(const std::string& id) {
  v1::DeletePersonalEntryRequest req;
  req.set_id(id);
  auto r = Invoke(resolver_, timeout_, "delete personal entry", std::move(req),
                  &Client::DeletePersonalEntry);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// The flag is only passed on: no merging happens here, and the returned copy, with its versions
// and stale flag, is whatever the reply holds.
base::Result<PersonalEntryInfo> Service::RebasePersonalEntry(const std::string& id,
                                                             bool overwrite_with_source) {
  v1::RebasePersonalEntryRequest req;
  req.set_id(id);
  req.set_overwrite_with_source(overwrite_with_source);
  auto r = Invoke(resolver_, timeout_, "rebase personal entry", std::move(req),
                  &Client::RebasePersonalEntry);
  if (!r) return base::Fail(r.error());
  return ToPersonalInfo(r->entry());
}

}  // namespace fenwyr::knowledgesvc
