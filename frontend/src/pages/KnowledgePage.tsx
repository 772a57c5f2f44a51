import { useState } from 'react';
import {
  Alert,
  Box,
  Button,
  Card,
  CardActions,
  CardContent,
  Chip,
  Dialog,
  DialogActions,
  DialogContent,
  DialogTitle,
  MenuItem,
  Pagination,
  Stack,
  Tab,
  Tabs,
  TextField,
  Typography,
} from '@mui/material';
import AddRounded from '@mui/icons-material/AddRounded';
import * as kb from '../services/knowledge';
import { useI18n } from '../frame/appearance';
import { KNOWLEDGE_PAGE_SIZE, useKnowledgeChanged, useKnowledgeCollections, useKnowledgeCopies, useKnowledgeEntries } from '../hooks/knowledge';
import { useAction } from '../frame/action';
import { useDebounced } from '../hooks/useDebounced';
import { useNotices } from '../frame/notices';
import { ConfirmDialog, PageBody, PageHeader, LoadFailure } from './common';
import { Markdown } from './Markdown';
import { pageAfterDelete } from './pageModel';

type Editing = { entry: kb.Entry | null } | null;
type Confirm = { kind: 'entry'; entry: kb.Entry } | { kind: 'copy'; copy: kb.PersonalCopy } | null;

export default function KnowledgePage() {
  const { t } = useI18n();
  const [view, setView] = useState<'all' | 'mine'>('all');
  const [editing, setEditing] = useState<Editing>(null);
  const collections = useKnowledgeCollections();
  return (
    <PageBody testId="page-knowledge">
      <PageHeader
        title={t('knowledge.title')}
        actions={
          <Button variant="contained" startIcon={<AddRounded />} onClick={() => setEditing({ entry: null })}>
            {t('knowledge.create')}
          </Button>
        }
      />
      <Tabs value={view} onChange={(_e, v: 'all' | 'mine') => setView(v)} sx={{ mb: 2 }}>
        <Tab value="all" label={t('knowledge.all')} />
        <Tab value="mine" label={t('knowledge.mine')} />
      </Tabs>
      <LoadFailure query={collections} />
      {view === 'all' ? (
        <AllEntries collections={collections.data ?? []} onEdit={(entry) => setEditing({ entry })} />
      ) : (
        <MyCopies />
      )}
      {editing && <EntryEditor entry={editing.entry} collections={collections} onClose={() => setEditing(null)} />}
    </PageBody>
  );
}

function AllEntries({ collections, onEdit }: { collections: kb.Collection[]; onEdit(e: kb.Entry): void }) {
  const { t } = useI18n();
  const run = useAction();
  const { notify } = useNotices();
  const changed = useKnowledgeChanged();
  const [collectionId, setCollectionId] = useState('');
  const [text, setText] = useState('');
  const [paging, setPaging] = useState({ key: '', page: 1 });
  const [confirm, setConfirm] = useState<Confirm>(null);
  const query = useDebounced(text.trim());
  const filterKey = JSON.stringify([query, collectionId]);
  const page = paging.key === filterKey ? paging.page : 1;
  const entries = useKnowledgeEntries(query, collectionId, page);
  const pages = Math.max(1, Math.ceil((entries.data?.total ?? 0) / KNOWLEDGE_PAGE_SIZE));
  const collectionName = (id: string) => collections.find((c) => c.id === id)?.name ?? '';

  const fork = async (e: kb.Entry) => {
    if (await run(() => kb.forkPersonalEntry(e.id))) {
      notify('success', t('knowledge.copied', { title: e.title }));
      void changed();
    }
  };
  const remove = async (e: kb.Entry) => {
    if (!(await run(async () => (await kb.deleteEntry(e.id), true)))) return;
    setPaging({ key: filterKey, page: pageAfterDelete(page, entries.data?.entries.length ?? 0) });
    void changed();
  };

  return (
    <>
      <LoadFailure query={entries} />
      <Stack direction="row" spacing={1} sx={{ mb: 2, flexWrap: 'wrap', rowGap: 1 }}>
        <TextField
          select
          size="small"
          label={t('knowledge.collection')}
          value={collectionId}
          onChange={(e) => setCollectionId(e.target.value)}
          sx={{ minWidth: 200 }}
        >
          <MenuItem value="">{t('knowledge.allCollections')}</MenuItem>
          {collections.map((c) => (
            <MenuItem key={c.id} value={c.id}>
              {c.name}
            </MenuItem>
          ))}
        </TextField>
        <TextField
          size="small"
          type="search"
          label={t('knowledge.search')}
          value={text}
          onChange={(e) => setText(e.target.value)}
          sx={{ minWidth: 280 }}
        />
      </Stack>
      {entries.data?.entries.length === 0 && (
        <Typography color="text.secondary">{query ? t('knowledge.noMatches') : t('knowledge.empty')}</Typography>
      )}
      <Stack spacing={2}>
        {(entries.data?.entries ?? []).map((e) => (
          <Card variant="outlined" key={e.id} data-testid={`entry-${e.id}`}>
            <CardContent>
              <Stack direction="row" spacing={1} sx={{ alignItems: 'center', flexWrap: 'wrap', rowGap: 0.5 }}>
                <Typography variant="h6" component="h2" sx={{ flex: 1, minWidth: 0 }}>
                  {e.title}
                </Typography>
                <Typography variant="body2" color="text.secondary">
                  {t('knowledge.version', { version: e.version })}
                </Typography>
              </Stack>
              <Typography variant="body2" color="text.secondary">
                {collectionName(e.collectionId)}
              </Typography>
              <EntryBody body={e.body} tags={e.tags} />
            </CardContent>
            <CardActions>
              <Button size="small" onClick={() => onEdit(e)}>
                {t('knowledge.edit')}
              </Button>
              <Button size="small" onClick={() => void fork(e)}>
                {t('knowledge.fork')}
              </Button>
              <Button size="small" color="error" onClick={() => setConfirm({ kind: 'entry', entry: e })}>
                {t('knowledge.delete')}
              </Button>
            </CardActions>
          </Card>
        ))}
      </Stack>
      {pages > 1 && (
        <Pagination
          sx={{ mt: 2 }}
          count={pages}
          page={page}
          onChange={(_e, p) => setPaging({ key: filterKey, page: p })}
        />
      )}
      <ConfirmDialog
        open={confirm?.kind === 'entry'}
        text={confirm?.kind === 'entry' ? t('knowledge.deleteConfirm', { title: confirm.entry.title }) : ''}
        confirmLabel={t('knowledge.delete')}
        onConfirm={() => confirm?.kind === 'entry' && void remove(confirm.entry)}
        onClose={() => setConfirm(null)}
      />
    </>
  );
}

function MyCopies() {
  const { t } = useI18n();
  const run = useAction();
  const changed = useKnowledgeChanged();
  const [confirm, setConfirm] = useState<Confirm>(null);
  const copies = useKnowledgeCopies();

  const sync = async (c: kb.PersonalCopy, overwrite: boolean) => {
    if (await run(() => kb.rebasePersonalEntry(c.id, overwrite))) void changed();
  };
  const remove = async (c: kb.PersonalCopy) => {
    if (await run(async () => (await kb.deletePersonalEntry(c.id), true))) void changed();
  };

  return (
    <>
      <LoadFailure query={copies} />
      {copies.data?.length === 0 && <Typography color="text.secondary">{t('knowledge.noCopies')}</Typography>}
      <Stack spacing={2}>
        {(copies.data ?? []).map((c) => (
          <Card variant="outlined" key={c.id} data-testid={`copy-${c.id}`}>
            <CardContent>
              <Stack direction="row" spacing={1} sx={{ alignItems: 'center' }}>
                <Typography variant="h6" component="h2" sx={{ flex: 1, minWidth: 0 }}>
                  {c.title}
                </Typography>
                {kb.isBehind(c) ? (
                  <Chip size="small" color="warning" variant="outlined" label={t('knowledge.behind')} />
                ) : (
                  <Chip size="small" color="success" variant="outlined" label={t('knowledge.upToDate')} />
                )}
              </Stack>
              {kb.isBehind(c) && (
                <Alert severity="warning" sx={{ my: 1 }}>
                  {t('knowledge.behindText', { version: c.sourceVersion, base: c.baseVersion })}
                </Alert>
              )}
              <EntryBody body={c.body} tags={c.tags} />
            </CardContent>
            <CardActions>
              {kb.isBehind(c) && (
                <>
                  <Button size="small" onClick={() => void sync(c, true)}>
                    {t('knowledge.syncOverwrite')}
                  </Button>
                  <Button size="small" onClick={() => void sync(c, false)}>
                    {t('knowledge.syncMark')}
                  </Button>
                </>
              )}
              <Button size="small" color="error" onClick={() => setConfirm({ kind: 'copy', copy: c })}>
                {t('knowledge.delete')}
              </Button>
            </CardActions>
          </Card>
        ))}
      </Stack>
      <ConfirmDialog
        open={confirm?.kind === 'copy'}
        text={confirm?.kind === 'copy' ? t('knowledge.deleteCopyConfirm', { title: confirm.copy.title }) : ''}
        confirmLabel={t('knowledge.delete')}
        onConfirm={() => confirm?.kind === 'copy' && void remove(confirm.copy)}
        onClose={() => setConfirm(null)}
      />
    </>
  );
}

function EntryBody({ body, tags }: { body: string; tags: string[] }) {
  return (
    <>
      <Box sx={{ maxHeight: 240, overflow: 'auto' }}>
        <Markdown text={body} />
      </Box>
      <Stack direction="row" spacing={0.5} sx={{ flexWrap: 'wrap', rowGap: 0.5 }}>
        {tags.map((tag) => (
          <Chip key={tag} size="small" label={tag} />
        ))}
      </Stack>
    </>
  );
}

function EntryEditor(props: { entry: kb.Entry | null; collections: ReturnType<typeof useKnowledgeCollections>; onClose(): void }) {
  const { t } = useI18n();
  const run = useAction();
  const changed = useKnowledgeChanged();
  const e = props.entry;
  const [picked, setCollectionId] = useState(e?.collectionId ?? '');
  // The list may arrive after the dialog opened: until one is picked, the first one is meant.
  const collections = props.collections.data ?? [];
  const collectionId = picked || (collections[0]?.id ?? '');
  const [title, setTitle] = useState(e?.title ?? '');
  const [body, setBody] = useState(e?.body ?? '');
  const [tags, setTags] = useState(e?.tags.join(', ') ?? '');
  const [preview, setPreview] = useState(false);
  const [saving, setSaving] = useState(false);
  const canSave = title.trim() !== '' && collectionId !== '' && !saving;

  const save = async () => {
    setSaving(true);
    const saved = await run(() => kb.upsertEntry(e?.id ?? '', collectionId, title.trim(), body, kb.parseTags(tags)));
    setSaving(false);
    if (!saved) return;
    void changed();
    props.onClose();
  };

  return (
    <Dialog open onClose={props.onClose} fullWidth maxWidth="md">
      <DialogTitle>{e ? t('knowledge.editTitle') : t('knowledge.create')}</DialogTitle>
      <DialogContent>
        <LoadFailure query={props.collections} />
        {props.collections.isSuccess && collections.length === 0 && <Alert severity="info">{t('knowledge.noCollections')}</Alert>}
        <TextField
          select
          fullWidth
          margin="dense"
          size="small"
          label={t('knowledge.collection')}
          value={collectionId}
          disabled={!!e}
          onChange={(ev) => setCollectionId(ev.target.value)}
        >
          {collections.map((c) => (
            <MenuItem key={c.id} value={c.id}>
              {c.name}
            </MenuItem>
          ))}
        </TextField>
        <TextField
          fullWidth
          margin="dense"
          size="small"
          label={t('knowledge.entryTitle')}
          value={title}
          onChange={(ev) => setTitle(ev.target.value)}
        />
        <Tabs value={preview ? 1 : 0} onChange={(_ev, v: number) => setPreview(v === 1)}>
          <Tab label={t('knowledge.write')} />
          <Tab label={t('knowledge.preview')} />
        </Tabs>
        {preview ? (
          <Box sx={{ minHeight: 200, border: 1, borderColor: 'divider', borderRadius: 1, px: 2 }}>
            <Markdown text={body} />
          </Box>
        ) : (
          <TextField
            fullWidth
            multiline
            minRows={8}
            margin="dense"
            label={t('knowledge.body')}
            value={body}
            onChange={(ev) => setBody(ev.target.value)}
          />
        )}
        <TextField
          fullWidth
          margin="dense"
          size="small"
          label={t('knowledge.tags')}
          helperText={t('knowledge.tagsHint')}
          value={tags}
          onChange={(ev) => setTags(ev.target.value)}
        />
      </DialogContent>
      <DialogActions>
        <Button onClick={props.onClose}>{t('common.cancel')}</Button>
        <Button variant="contained" disabled={!canSave} onClick={() => void save()}>
          {t('common.save')}
        </Button>
      </DialogActions>
    </Dialog>
  );
}
