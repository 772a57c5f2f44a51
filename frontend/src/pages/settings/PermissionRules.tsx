import { useEffect, useState } from 'react';
import { Alert, Box, Button, Card, CardContent, IconButton, MenuItem, Stack, Switch, TextField, Typography, FormControlLabel } from '@mui/material';
import AddRounded from '@mui/icons-material/AddRounded';
import ArrowUpwardRounded from '@mui/icons-material/ArrowUpwardRounded';
import ArrowDownwardRounded from '@mui/icons-material/ArrowDownwardRounded';
import DeleteOutlineRounded from '@mui/icons-material/DeleteOutlineRounded';
import * as agent from '../../services/agent';
import { useI18n } from '../../frame/appearance';
import { useNotices } from '../../frame/notices';
import { usePermissionRules, usePermissionRulesStored } from '../../hooks/settings';
import { useAction } from '../../frame/action';
import { LoadFailure } from '../common';

const ACTIONS = ['allow', 'ask', 'deny'] as const;
const DANGER = ['allow', 'require_user', 'block'] as const;

const newRule = (): agent.PermissionRule => ({ id: '', name: '', enabled: true, toolGlob: '*', pathGlob: '', args: [], action: 'ask' });

export function PermissionRulesSection() {
  const { t } = useI18n();
  const actionWord = (a: string) => ((ACTIONS as readonly string[]).includes(a) ? t(`settings.permissionRules.actions.${a}`) : a);
  const run = useAction();
  const { notify } = useNotices();
  const stored = usePermissionRules();
  const remember = usePermissionRulesStored();
  const [rules, setRules] = useState<agent.PermissionRule[] | null>(null);
  const [probe, setProbe] = useState({ tool: 'run_command', args: '{"command":"ls"}', danger: 'allow' });
  const [result, setResult] = useState<agent.RuleTest | null>(null);

  useEffect(() => {
    if (stored.data) setRules(stored.data);
  }, [stored.data]);

  const edit = (i: number, change: Partial<agent.PermissionRule>) => rules && setRules(rules.map((r, j) => (j === i ? { ...r, ...change } : r)));
  const move = (i: number, by: number) => {
    if (!rules) return;
    const next = [...rules];
    const [r] = next.splice(i, 1);
    next.splice(i + by, 0, r);
    setRules(next);
  };

  const save = async () => {
    if (!rules) return;
    const fresh = await run(async () => {
      await agent.setPermissionRules(rules);
      return agent.getPermissionRules();
    });
    if (!fresh) return;
    remember(fresh);
    setRules(fresh);
    notify('success', t('common.saved'));
  };

  const test = async () => {
    setResult(null);
    const r = await run(() => agent.testPermissionRule(probe.tool.trim(), probe.args, probe.danger));
    if (r) setResult(r);
  };

  return (
    <Stack spacing={2}>
      <LoadFailure query={stored} />
      <Typography variant="body2" color="text.secondary">
        {t('settings.permissionRules.intro')}
      </Typography>
      {rules?.length === 0 && <Typography color="text.secondary">{t('settings.permissionRules.empty')}</Typography>}
      {(rules ?? []).map((r, i) => (
        <Card key={i} variant="outlined" data-testid="permission-rule">
          <CardContent>
            <Stack direction="row" spacing={1} sx={{ alignItems: 'center', flexWrap: 'wrap', rowGap: 1 }}>
              <TextField size="small" label={t('settings.permissionRules.name')} value={r.name} onChange={(e) => edit(i, { name: e.target.value })} />
              <TextField size="small" label={t('settings.permissionRules.tool')} value={r.toolGlob} onChange={(e) => edit(i, { toolGlob: e.target.value })} />
              <TextField size="small" label={t('settings.permissionRules.path')} value={r.pathGlob} onChange={(e) => edit(i, { pathGlob: e.target.value })} />
              <TextField
                select
                size="small"
                label={t('settings.permissionRules.action')}
                value={r.action}
                onChange={(e) => edit(i, { action: e.target.value as agent.PermissionRule['action'] })}
                sx={{ minWidth: 120 }}
              >
                {ACTIONS.map((a) => (
                  <MenuItem key={a} value={a}>
                    {t(`settings.permissionRules.actions.${a}`)}
                  </MenuItem>
                ))}
              </TextField>
              <FormControlLabel
                control={<Switch checked={r.enabled} onChange={(e) => edit(i, { enabled: e.target.checked })} />}
                label={t('settings.permissionRules.enabled')}
              />
              <Box sx={{ flex: 1 }} />
              <IconButton aria-label={t('settings.permissionRules.up')} disabled={i === 0} onClick={() => move(i, -1)}>
                <ArrowUpwardRounded />
              </IconButton>
              <IconButton aria-label={t('settings.permissionRules.down')} disabled={i === rules!.length - 1} onClick={() => move(i, 1)}>
                <ArrowDownwardRounded />
              </IconButton>
              <IconButton aria-label={t('settings.permissionRules.remove')} onClick={() => setRules(rules!.filter((_, j) => j !== i))}>
                <DeleteOutlineRounded />
              </IconButton>
            </Stack>
          </CardContent>
        </Card>
      ))}
      <Stack direction="row" spacing={1}>
        <Button startIcon={<AddRounded />} disabled={!rules} onClick={() => rules && setRules([...rules, newRule()])}>
          {t('settings.permissionRules.add')}
        </Button>
        <Button variant="contained" disabled={!rules} onClick={() => void save()} data-testid="rules-save">
          {t('common.save')}
        </Button>
      </Stack>
      <Box component="section" aria-label={t('settings.permissionRules.testTitle')}>
        <Typography variant="h6" component="h2" sx={{ mb: 1 }}>
          {t('settings.permissionRules.testTitle')}
        </Typography>
        <Stack direction="row" spacing={1} sx={{ flexWrap: 'wrap', rowGap: 1, alignItems: 'center' }}>
          <TextField size="small" label={t('settings.permissionRules.tool')} value={probe.tool} onChange={(e) => setProbe({ ...probe, tool: e.target.value })} />
          <TextField
            size="small"
            label={t('settings.permissionRules.args')}
            value={probe.args}
            onChange={(e) => setProbe({ ...probe, args: e.target.value })}
            sx={{ minWidth: 280 }}
          />
          <TextField select size="small" label={t('settings.permissionRules.danger')} value={probe.danger} onChange={(e) => setProbe({ ...probe, danger: e.target.value })} sx={{ minWidth: 160 }}>
            {DANGER.map((d) => (
              <MenuItem key={d} value={d}>
                {t(`settings.permissionRules.dangers.${d}`)}
              </MenuItem>
            ))}
          </TextField>
          <Button variant="outlined" onClick={() => void test()} data-testid="rules-test">
            {t('settings.permissionRules.test')}
          </Button>
        </Stack>
        {result && (
          <Alert severity="info" sx={{ mt: 1 }} data-testid="rules-result">
            {result.matched ? (
              <>
                {t('settings.permissionRules.matched', { name: result.ruleName || result.ruleId, action: actionWord(result.ruleAction) })}{' '}
                {t('settings.permissionRules.final', { action: actionWord(result.finalAction) })}
              </>
            ) : (
              t('settings.permissionRules.noMatch')
            )}
          </Alert>
        )}
      </Box>
    </Stack>
  );
}
