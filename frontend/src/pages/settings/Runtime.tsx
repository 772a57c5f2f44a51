import { useEffect, useState } from 'react';
import { Alert, Box, Button, Stack, TextField, Typography } from '@mui/material';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import * as agent from '../../services/agent';
import { useI18n } from '../../frame/appearance';
import { useNotices } from '../../frame/notices';
import { keys } from '../../hooks/queryClient';
import { useAction, useLoadNotice } from '../../hooks/action';
import { CLIENT_RUNTIME_FIELDS, SESSION_OVERRIDE_FIELDS, clampRuntime, type RuntimeField } from '../settingsModel';

type Draft = Record<string, string>;

const toDraft = (v: object): Draft => Object.fromEntries(Object.entries(v).map(([k, n]) => [k, String(n)]));

export function RuntimeSection() {
  const { t } = useI18n();
  const run = useAction();
  const { notify } = useNotices();
  const queryClient = useQueryClient();
  const stored = useQuery({ queryKey: keys.clientRuntime, queryFn: agent.getClientRuntime });
  useLoadNotice(stored);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [saving, setSaving] = useState(false);
  const overridesBound = agent.agentHas('GetSessionOverrides');

  useEffect(() => {
    if (stored.data) setDraft(toDraft(stored.data));
  }, [stored.data]);

  // Values are rounded and held to their bounds before they are sent; what is shown afterwards is
  // what the client stored.
  const save = async () => {
    if (!draft) return;
    const clamped = clampRuntime<agent.ClientRuntime>(CLIENT_RUNTIME_FIELDS, draft);
    setDraft(toDraft(clamped));
    setSaving(true);
    const fresh = await run(async () => {
      await agent.setClientRuntime(clamped);
      return agent.getClientRuntime();
    });
    setSaving(false);
    if (!fresh) return;
    queryClient.setQueryData(keys.clientRuntime, fresh);
    setDraft(toDraft(fresh));
    notify('success', t('common.saved'));
  };

  return (
    <Stack spacing={3}>
      <Box>
        <Typography variant="h6" component="h2" sx={{ mb: 1 }}>
          {t('settings.runtime.clientTitle')}
        </Typography>
        <FieldGrid fields={CLIENT_RUNTIME_FIELDS} draft={draft} onChange={(k, v) => draft && setDraft({ ...draft, [k]: v })} />
        <Button variant="contained" sx={{ mt: 2 }} disabled={!draft || saving} onClick={() => void save()}>
          {t('common.save')}
        </Button>
      </Box>
      <Box>
        <Typography variant="h6" component="h2" sx={{ mb: 1 }}>
          {t('settings.runtime.overridesTitle')}
        </Typography>
        {!overridesBound && (
          <Alert severity="info" sx={{ mb: 2 }}>
            {t('settings.runtime.overridesUnavailable')}
          </Alert>
        )}
        <FieldGrid fields={SESSION_OVERRIDE_FIELDS} draft={null} onChange={() => {}} />
      </Box>
    </Stack>
  );
}

// With no draft the fields show their defaults, read-only.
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
