// KnowledgeService: collections with access lists, entries with versions, paging and search,
// and each user's personal copies of entries. Everything lives in memory; each call checks the
// bearer token.
//
// Behaviour (POST /control/config): {knowledge: "ok" | "hold" | "fail" | "bare"}; "hold" keeps a
// call until POST /control/release, "fail" answers with an internal error, "bare" answers every
// call with an empty reply (no collection or entry message).
// POST /control/knowledge/edit {id, body?} changes an entry as another user would: its version
// goes up, so the personal copies based on it fall behind.
import { Code, ConnectError } from "@connectrpc/connect";
import { requireUser } from "./account.mjs";

function fail(message, code) {
  throw new ConnectError(message, code);
}

function required(value, what) {
  if (!value || !value.trim()) fail(`${what} required`, Code.InvalidArgument);
}

function paging(page, pageSize) {
  if (page < 1 || pageSize < 1 || pageSize > 100) {
    fail("page must be at least 1 and page_size 1 to 100", Code.InvalidArgument);
  }
  return { from: (page - 1) * pageSize, to: page * pageSize };
}

export function register(router, state, pb) {
  const m = pb.knowledge.KnowledgeService.method;
  const store = {
    collections: new Map(), // id -> {id, name, description, ownerUserId, acls, created, updated}
    entries: new Map(), // id -> {id, collectionId, title, body, tags, authorUserId, version, ...}
    personal: new Map(), // id -> {id, sourceEntryId, ownerUserId, title, body, tags, baseVersion, ...}
    next: 0,
  };
  const newId = (prefix) => `${prefix}-${++store.next}`;

  // Counts the call, checks the token and applies the selected behaviour; true for "bare".
  async function begin(call, req, ctx) {
    state.count(call, req);
    const claims = requireUser(state, ctx);
    const mode = state.config.knowledge ?? "ok";
    if (mode === "hold") await state.hold();
    if (mode === "fail") fail(`${call} failed`, Code.Internal);
    return { claims, bare: mode === "bare" };
  }

  const collectionMsg = (c) => ({
    id: c.id,
    name: c.name,
    description: c.description,
    ownerUserId: c.ownerUserId,
    createdAtUnixMs: BigInt(c.created),
    updatedAtUnixMs: BigInt(c.updated),
    acls: c.acls,
    entryCount: [...store.entries.values()].filter((e) => e.collectionId === c.id).length,
  });
  const entryMsg = (e) => ({
    id: e.id,
    collectionId: e.collectionId,
    title: e.title,
    body: e.body,
    tags: e.tags,
    authorUserId: e.authorUserId,
    version: BigInt(e.version),
    createdAtUnixMs: BigInt(e.created),
    updatedAtUnixMs: BigInt(e.updated),
  });
  const personalMsg = (p) => {
    const source = store.entries.get(p.sourceEntryId);
    return {
      id: p.id,
      sourceEntryId: p.sourceEntryId,
      ownerUserId: p.ownerUserId,
      title: p.title,
      body: p.body,
      tags: p.tags,
      baseVersion: BigInt(p.baseVersion),
      stale: source !== undefined && source.version > p.baseVersion,
      sourceVersion: BigInt(source?.version ?? 0),
      createdAtUnixMs: BigInt(p.created),
      updatedAtUnixMs: BigInt(p.updated),
    };
  };
  const ownPersonal = (id, claims) => {
    const p = store.personal.get(id);
    if (!p || p.ownerUserId !== claims.sub) fail("personal entry not found", Code.NotFound);
    return p;
  };
  const listEntries = (entries, req) => {
    const matching = entries.filter(
      (e) =>
        (!req.collectionId || e.collectionId === req.collectionId) &&
        (!req.tag || e.tags.includes(req.tag)),
    );
    const { from, to } = paging(req.page, req.pageSize);
    return { entries: matching.slice(from, to).map(entryMsg), total: BigInt(matching.length) };
  };

  state.controlRoutes.set("POST /control/knowledge/edit", (body) => {
    const e = store.entries.get(body.id);
    if (!e) return { error: "entry not found" };
    if (typeof body.body === "string") e.body = body.body;
    e.version += 1;
    e.updated = Date.now();
    return { version: e.version };
  });

  router.rpc(m.listCollections, async (req, ctx) => {
    const { bare } = await begin("ListCollections", {}, ctx);
    if (bare) return {};
    return { collections: [...store.collections.values()].map(collectionMsg) };
  });

  router.rpc(m.upsertCollection, async (req, ctx) => {
    const { claims, bare } = await begin("UpsertCollection", {
      id: req.id, name: req.name, description: req.description,
      acls: req.acls.map((a) => ({ id: a.id, collection_id: a.collectionId, subject_user_id: a.subjectUserId,
        tag: a.tag, can_read: a.canRead, can_write: a.canWrite })),
    }, ctx);
    if (bare) return {};
    required(req.name, "name");
    const now = Date.now();
    let c = store.collections.get(req.id);
    if (req.id && !c) fail("collection not found", Code.NotFound);
    if (!c) {
      c = { id: newId("col"), ownerUserId: claims.sub, created: now };
      store.collections.set(c.id, c);
    }
    Object.assign(c, { name: req.name, description: req.description, updated: now });
    c.acls = req.acls.map((a) => ({ ...a, id: newId("acl"), collectionId: c.id }));
    return { collection: collectionMsg(c) };
  });

  router.rpc(m.deleteCollection, async (req, ctx) => {
    const { bare } = await begin("DeleteCollection", { id: req.id }, ctx);
    if (bare) return {};
    if (!store.collections.delete(req.id)) fail("collection not found", Code.NotFound);
    for (const [id, e] of store.entries) if (e.collectionId === req.id) store.entries.delete(id);
    return {};
  });

  router.rpc(m.listEntries, async (req, ctx) => {
    const { bare } = await begin("ListEntries", {
      collection_id: req.collectionId, tag: req.tag, page: req.page, page_size: req.pageSize,
    }, ctx);
    if (bare) return {};
    return listEntries([...store.entries.values()], req);
  });

  router.rpc(m.searchEntries, async (req, ctx) => {
    const { bare } = await begin("SearchEntries", {
      query: req.query, collection_id: req.collectionId, tag: req.tag, page: req.page, page_size: req.pageSize,
    }, ctx);
    if (bare) return {};
    required(req.query, "query");
    const q = req.query.toLowerCase();
    const hits = [...store.entries.values()].filter(
      (e) => e.title.toLowerCase().includes(q) || e.body.toLowerCase().includes(q),
    );
    return listEntries(hits, req);
  });

  router.rpc(m.getEntry, async (req, ctx) => {
    const { bare } = await begin("GetEntry", { id: req.id }, ctx);
    if (bare) return {};
    const e = store.entries.get(req.id);
    if (!e) fail("entry not found", Code.NotFound);
    return { entry: entryMsg(e) };
  });

  router.rpc(m.upsertEntry, async (req, ctx) => {
    const { claims, bare } = await begin("UpsertEntry", {
      id: req.id, collection_id: req.collectionId, title: req.title, body: req.body, tags: req.tags,
    }, ctx);
    if (bare) return {};
    required(req.title, "title");
    if (!store.collections.has(req.collectionId)) fail("collection not found", Code.NotFound);
    const now = Date.now();
    let e = store.entries.get(req.id);
    if (req.id && !e) fail("entry not found", Code.NotFound);
    if (!e) {
      e = { id: newId("ent"), authorUserId: claims.sub, version: 0, created: now };
      store.entries.set(e.id, e);
    }
    Object.assign(e, {
      collectionId: req.collectionId, title: req.title, body: req.body, tags: [...req.tags],
      version: e.version + 1, updated: now,
    });
    return { entry: entryMsg(e) };
  });

  router.rpc(m.deleteEntry, async (req, ctx) => {
    const { bare } = await begin("DeleteEntry", { id: req.id }, ctx);
    if (bare) return {};
    if (!store.entries.delete(req.id)) fail("entry not found", Code.NotFound);
    return {};
  });

  router.rpc(m.forkPersonalEntry, async (req, ctx) => {
    const { claims, bare } = await begin("ForkPersonalEntry", { source_entry_id: req.sourceEntryId }, ctx);
    if (bare) return {};
    const source = store.entries.get(req.sourceEntryId);
    if (!source) fail("entry not found", Code.NotFound);
    const now = Date.now();
    const p = {
      id: newId("pe"), sourceEntryId: source.id, ownerUserId: claims.sub, title: source.title,
      body: source.body, tags: [...source.tags], baseVersion: source.version, created: now, updated: now,
    };
    store.personal.set(p.id, p);
    return { entry: personalMsg(p) };
  });

  router.rpc(m.listPersonalEntries, async (req, ctx) => {
    const { claims, bare } = await begin("ListPersonalEntries", {}, ctx);
    if (bare) return {};
    const own = [...store.personal.values()].filter((p) => p.ownerUserId === claims.sub);
    return { entries: own.map(personalMsg) };
  });

  router.rpc(m.updatePersonalEntry, async (req, ctx) => {
    const { claims, bare } = await begin("UpdatePersonalEntry", {
      id: req.id, title: req.title, body: req.body, tags: req.tags,
    }, ctx);
    if (bare) return {};
    const p = ownPersonal(req.id, claims);
    required(req.title, "title");
    Object.assign(p, { title: req.title, body: req.body, tags: [...req.tags], updated: Date.now() });
    return { entry: personalMsg(p) };
  });

  router.rpc(m.deletePersonalEntry, async (req, ctx) => {
    const { claims, bare } = await begin("DeletePersonalEntry", { id: req.id }, ctx);
    if (bare) return {};
    ownPersonal(req.id, claims);
    store.personal.delete(req.id);
    return {};
  });

  router.rpc(m.rebasePersonalEntry, async (req, ctx) => {
    const { claims, bare } = await begin("RebasePersonalEntry", {
      id: req.id, overwrite_with_source: req.overwriteWithSource,
    }, ctx);
    if (bare) return {};
    const p = ownPersonal(req.id, claims);
    const source = store.entries.get(p.sourceEntryId);
    if (!source) fail("source entry was deleted", Code.FailedPrecondition);
    if (req.overwriteWithSource) {
      Object.assign(p, { title: source.title, body: source.body, tags: [...source.tags] });
    }
    Object.assign(p, { baseVersion: source.version, updated: Date.now() });
    return { entry: personalMsg(p) };
  });
}
