import { useEffect, useState } from 'react';
import { Box, Button, Checkbox, IconButton, MenuItem, Stack, TextField, Typography } from '@mui/material';
import AddRounded from '@mui/icons-material/AddRounded';
import DeleteOutlineRounded from '@mui/icons-material/DeleteOutlineRounded';
import * as agent from '../../services/agent';
import { useI18n } from '../../frame/appearance';
import { useNotices } from '../../frame/notices';
import { loadToolPolicies, useToolPolicies, useToolPoliciesStored, type ToolPolicies } from '../../hooks/settings';
import { useAction } from '../../frame/action';
import { LoadFailure } from '../common';

type ListKey = keyof agent.AccessPolicy;
const LISTS: Array<{ key: ListKey; reason: boolean }> = [
  { key: 'commandWhitelist', reason: false },
  { key: 'commandBlacklist', reason: true },
  { key: 'dirWhitelist', reason: false },
  { key: 'dirBlacklist', reason: true },
];

export function AuthorizationSection() {
  const { t } = useI18n();
  const run = useAction();
  const { notify } = useNotices();
  const stored = useToolPolicies();
  const remember = useToolPoliciesStored();
  const [draft, setDraft] = useState<ToolPolicies | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (stored.data) setDraft(stored.data);
  }, [stored.data]);

  // Both policies are written at once; either failure is reported and what is shown afterwards is
  // what the client holds.
  const save = async () => {
    if (!draft) return;
    setSaving(true);
    const fresh = await run(async () => {
      await Promise.all([agent.setAuthzPolicy(draft.authz.mode, draft.authz.overrides), agent.setAccessPolicy(draft.access)]);
      return loadToolPolicies();
    });
    setSaving(false);
    if (!fresh) return;
    remember(fresh);
    setDraft(fresh);
    notify('success', t('common.saved'));
  };

  const setOverride = (tool: string, value: string) => {
    if (!draft) return;
    const overrides = { ...draft.authz.overrides };
    if (value === 'always' || value === 'never') overrides[tool] = value;
    else delete overrides[tool];
    setDraft({ ...draft, authz: { ...draft.authz, overrides } });
  };

  const editList = (key: ListKey, entries: agent.AccessEntry[]) => draft && setDraft({ ...draft, access: { ...draft.access, [key]: entries } });

  return (
    <Stack spacing={3}>
      <LoadFailure query={stored} />
      <TextField
        select
        size="small"
        label={t('settings.authorization.mode')}
        value={draft?.authz.mode ?? 'per_tool'}
        onChange={(e) => draft && setDraft({ ...draft, authz: { ...draft.authz, mode: e.target.value as agent.AuthzMode } })}
        helperText={t(`settings.authorization.modes.${draft?.authz.mode ?? 'per_tool'}Hint`)}
        sx={{ maxWidth: 360 }}
        disabled={!draft}
        slotProps={{ select: { inputProps: { 'data-testid': 'authz-mode' } } }}
      >
        {agent.OFFERED_AUTHZ_MODES.map((m) => (
          <MenuItem key={m} value={m}>
            {t(`settings.authorization.modes.${m}`)}
          </MenuItem>
        ))}
      </TextField>
      <Box>
        <Typography variant="h6" component="h2" sx={{ mb: 1 }}>
          {t('settings.authorization.overrides')}
        </Typography>
        <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: 'repeat(auto-fill, minmax(220px, 1fr))' }}>
          {agent.OVERRIDABLE_TOOLS.map((tool) => (
            <TextField
              key={tool}
              select
              size="small"
              label={tool}
              disabled={!draft}
              value={draft?.authz.overrides[tool] ?? 'default'}
              onChange={(e) => setOverride(tool, e.target.value)}
            >
              {['default', 'always', 'never'].map((v) => (
                <MenuItem key={v} value={v}>
                  {t(`settings.authorization.override.${v}`)}
                </MenuItem>
              ))}
            </TextField>
          ))}
        </Box>
      </Box>
      {LISTS.map(({ key, reason }) => (
        <AccessList key={key} name={key} withReason={reason} entries={draft?.access[key] ?? []} disabled={!draft} onChange={(e) => editList(key, e)} />
      ))}
      <Box>
        <Button variant="contained" disabled={!draft || saving} onClick={() => void save()} data-testid="authz-save">
          {t('settings.authorization.save')}
        </Button>
      </Box>
    </Stack>
  );
}

function AccessList(props: { name: ListKey; withReason: boolean; entries: agent.AccessEntry[]; disabled: boolean; onChange(e: agent.AccessEntry[]): void }) {
  const { t } = useI18n();
  const title = t(`settings.authorization.lists.${props.name}`);
  const edit = (i: number, change: Partial<agent.AccessEntry>) => props.onChange(props.entries.map((e, j) => (j === i ? { ...e, ...change } : e)));
  return (
    <Box component="section" aria-label={title}>
      <Typography variant="h6" component="h2" sx={{ mb: 1 }}>
        {title}
      </Typography>
      <Stack spacing={1}>
        {props.entries.length === 0 && (
          <Typography variant="body2" color="text.secondary">
            {t('settings.authorization.emptyList')}
          </Typography>
        )}
        {props.entries.map((e, i) => (
          <Stack key={i} direction="row" spacing={1} sx={{ alignItems: 'center' }}>
            <Checkbox
              checked={e.enabled}
              onChange={(ev) => edit(i, { enabled: ev.target.checked })}
              slotProps={{ input: { 'aria-label': t('settings.authorization.enabled') } }}
            />
            <TextField size="small" label={t('settings.authorization.pattern')} value={e.pattern} onChange={(ev) => edit(i, { pattern: ev.target.value })} sx={{ flex: 1 }} />
            {props.withReason && (
              <TextField size="small" label={t('settings.authorization.reason')} value={e.reason} onChange={(ev) => edit(i, { reason: ev.target.value })} sx={{ flex: 1 }} />
            )}
            <IconButton aria-label={t('settings.authorization.remove')} onClick={() => props.onChange(props.entries.filter((_, j) => j !== i))}>
              <DeleteOutlineRounded />
            </IconButton>
          </Stack>
        ))}
        <Box>
          <Button size="small" startIcon={<AddRounded />} disabled={props.disabled} onClick={() => props.onChange([...props.entries, { pattern: '', enabled: true, reason: '' }])}>
            {t('settings.authorization.add')}
          </Button>
        </Box>
      </Stack>
    </Box>
  );
}
