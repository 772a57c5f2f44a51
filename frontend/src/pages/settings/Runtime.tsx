import { useEffect, useState } from 'react';
import { Box, Button, Stack, TextField, Typography } from '@mui/material';
import * as agent from '../../services/agent';
import { useI18n } from '../../frame/appearance';
import { useNotices } from '../../frame/notices';
import { loadRuntime, useRuntimeSettings, useRuntimeStored, type StoredRuntime as Stored } from '../../hooks/settings';
import { useAction } from '../../frame/action';
import { CLIENT_RUNTIME_FIELDS, SESSION_OVERRIDE_FIELDS, clampRuntime, type RuntimeField } from '../settingsModel';
import { LoadFailure } from '../common';

type Draft = Record<string, string>;

const toDraft = (v: object): Draft => Object.fromEntries(Object.entries(v).map(([k, n]) => [k, String(n)]));

interface Drafts {
  runtime: Draft;
  overrides: Draft;
}

const toDrafts = (v: Stored): Drafts => ({ runtime: toDraft(v.runtime), overrides: toDraft(v.overrides) });

export function RuntimeSection() {
  const { t } = useI18n();
  const run = useAction();
  const { notify } = useNotices();
  const remember = useRuntimeStored();
  const stored = useRuntimeSettings();
  const [draft, setDraft] = useState<Drafts | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (stored.data) setDraft(toDrafts(stored.data));
  }, [stored.data]);

  // Both records are saved together. Values are rounded and held to their bounds before they are
  // sent; what is shown afterwards is what the client stored.
  const save = async () => {
    if (!draft) return;
    const clamped: Stored = {
      runtime: clampRuntime<agent.ClientRuntime>(CLIENT_RUNTIME_FIELDS, draft.runtime),
      overrides: clampRuntime<agent.SessionOverrides>(SESSION_OVERRIDE_FIELDS, draft.overrides),
    };
    setDraft(toDrafts(clamped));
    setSaving(true);
    const fresh = await run(async () => {
      await Promise.all([agent.setClientRuntime(clamped.runtime), agent.setSessionOverrides(clamped.overrides)]);
      return loadRuntime();
    });
    setSaving(false);
    if (!fresh) return;
    remember(fresh);
    setDraft(toDrafts(fresh));
    notify('success', t('common.saved'));
  };

  const edit = (part: keyof Drafts) => (key: string, value: string) =>
    draft && setDraft({ ...draft, [part]: { ...draft[part], [key]: value } });

  return (
    <Stack spacing={3}>
      <LoadFailure query={stored} />
      <Box>
        <Typography variant="h6" component="h2" sx={{ mb: 1 }}>
          {t('settings.runtime.clientTitle')}
        </Typography>
        <FieldGrid fields={CLIENT_RUNTIME_FIELDS} draft={draft?.runtime ?? null} onChange={edit('runtime')} />
      </Box>
      <Box>
        <Typography variant="h6" component="h2" sx={{ mb: 1 }}>
          {t('settings.runtime.overridesTitle')}
        </Typography>
        <FieldGrid fields={SESSION_OVERRIDE_FIELDS} draft={draft?.overrides ?? null} onChange={edit('overrides')} />
      </Box>
      <Box>
        <Button variant="contained" data-testid="runtime-save" disabled={!draft || saving} onClick={() => void save()}>
          {t('common.save')}
        </Button>
      </Box>
    </Stack>
  );
}

// Until the stored values are read the fields show their defaults, read-only.
function FieldGrid(props: { fields: RuntimeField<string>[]; draft: Draft | null; onChange(key: string, value: string): void }) {
  const { t } = useI18n();
  const hint = (f: RuntimeField<string>) => {
    const bounds =
      f.max === Number.MAX_SAFE_INTEGER ? t('settings.runtime.atLeast', { min: f.min }) : t('settings.runtime.between', { min: f.min, max: f.max });
    return f.zero ? `${bounds} ${t(`settings.runtime.zero.${f.zero}`)}` : bounds;
  };
  return (
    <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: 'repeat(auto-fill, minmax(260px, 1fr))' }}>
      {props.fields.map((f) => (
        <TextField
          key={f.key}
          size="small"
          type="number"
          label={t(`settings.runtime.fields.${f.key}`)}
          value={props.draft ? (props.draft[f.key] ?? '') : String(f.defaultValue)}
          onChange={(e) => props.onChange(f.key, e.target.value)}
          helperText={hint(f)}
          slotProps={{ htmlInput: { 'data-testid': `runtime-${f.key}`, readOnly: !props.draft } }}
        />
      ))}
    </Box>
  );
}
