import { useState } from 'react';
import { Button, MenuItem, Stack, Switch, TextField } from '@mui/material';
import * as projects from '../../services/projects';
import { useI18n } from '../../frame/appearance';
import { useProjectsChanged } from '../../hooks/projects';
import { useAction } from '../../frame/action';
import { POLICY_ACTIONS, RULE_MODES, RULE_TOOLS } from '../pageModel';
import { RuleList } from './RuleList';
import { Section } from './Section';

export function Permissions({ config }: { config: projects.WorkspaceConfig }) {
  const { t } = useI18n();
  const run = useAction();
  const changed = useProjectsChanged();
  const pid = config.project.id;
  const [tool, setTool] = useState(RULE_TOOLS[0]);
  const [mode, setMode] = useState(RULE_MODES[0]);
  const [command, setCommand] = useState('');
  const [argPattern, setArgPattern] = useState('');
  const [pattern, setPattern] = useState('');
  const [action, setAction] = useState(POLICY_ACTIONS[0]);

  const act = async (fn: () => Promise<unknown>) => {
    const ok = await run(async () => {
      await fn();
      return true;
    });
    void changed();
    return ok === true;
  };
  const remove = (what: string) => t('workspace.rules.remove', { what });

  return (
    <>
      <Section title={t('workspace.rules.authTitle')}>
        <RuleList
          items={config.authRules}
          empty={t('workspace.rules.authDefault')}
          label={(r) => `${r.toolName} · ${t(`workspace.rules.modes.${r.mode}`)}`}
          removeLabel={(r) => remove(r.toolName)}
          onRemove={(r) => void act(() => projects.removeAuthRule(pid, r.id))}
        />
        <Stack direction="row" spacing={1} sx={{ mt: 1, flexWrap: 'wrap', rowGap: 1 }}>
          <TextField select size="small" label={t('workspace.rules.tool')} value={tool} onChange={(e) => setTool(e.target.value)} sx={{ minWidth: 160 }}>
            {RULE_TOOLS.map((x) => (
              <MenuItem key={x} value={x}>
                {x}
              </MenuItem>
            ))}
          </TextField>
          <TextField select size="small" label={t('workspace.rules.mode')} value={mode} onChange={(e) => setMode(e.target.value)} sx={{ minWidth: 160 }}>
            {RULE_MODES.map((x) => (
              <MenuItem key={x} value={x}>
                {t(`workspace.rules.modes.${x}`)}
              </MenuItem>
            ))}
          </TextField>
          <Button variant="outlined" onClick={() => void act(() => projects.addAuthRule(pid, tool, mode))}>
            {t('workspace.rules.addAuth')}
          </Button>
        </Stack>
      </Section>
      <Section title={t('workspace.rules.commandTitle')}>
        <RuleList
          items={config.commandRules}
          empty={t('workspace.rules.commandDefault')}
          label={(r) => (r.argPattern ? `${r.command} ${r.argPattern}` : `${r.command} · ${t('workspace.rules.anyArgs')}`)}
          extra={(r) => (
            <Switch
              checked={r.enabled}
              slotProps={{ input: { 'aria-label': t('workspace.rules.enabled', { what: r.command }) } }}
              onChange={(e) => void act(() => projects.updateCommandRule(pid, r.id, e.target.checked))}
            />
          )}
          removeLabel={(r) => remove(r.command)}
          onRemove={(r) => void act(() => projects.removeCommandRule(pid, r.id))}
        />
        <Stack direction="row" spacing={1} sx={{ mt: 1, flexWrap: 'wrap', rowGap: 1 }}>
          <TextField size="small" label={t('workspace.rules.command')} value={command} onChange={(e) => setCommand(e.target.value)} />
          <TextField
            size="small"
            label={t('workspace.rules.argPattern')}
            value={argPattern}
            onChange={(e) => setArgPattern(e.target.value)}
          />
          <Button
            variant="outlined"
            disabled={command.trim() === ''}
            onClick={() =>
              void act(() => projects.addCommandRule(pid, command.trim(), argPattern.trim())).then((ok) => {
                if (ok) {
                  setCommand('');
                  setArgPattern('');
                }
              })
            }
          >
            {t('workspace.rules.addCommand')}
          </Button>
        </Stack>
      </Section>
      <Section title={t('workspace.rules.sensitiveTitle')}>
        <RuleList
          items={config.sensitiveRules}
          empty={t('workspace.rules.sensitiveDefault')}
          label={(r) => `${r.pattern} · ${t(`workspace.rules.actions.${r.action || 'redact'}`)}`}
          removeLabel={(r) => remove(r.pattern)}
          onRemove={(r) => void act(() => projects.removeSensitivePolicy(pid, r.id))}
        />
        <Stack direction="row" spacing={1} sx={{ mt: 1, flexWrap: 'wrap', rowGap: 1 }}>
          <TextField size="small" label={t('workspace.rules.pattern')} value={pattern} onChange={(e) => setPattern(e.target.value)} />
          <TextField select size="small" label={t('workspace.rules.action')} value={action} onChange={(e) => setAction(e.target.value)} sx={{ minWidth: 140 }}>
            {POLICY_ACTIONS.map((x) => (
              <MenuItem key={x} value={x}>
                {t(`workspace.rules.actions.${x}`)}
              </MenuItem>
            ))}
          </TextField>
          <Button
            variant="outlined"
            disabled={pattern.trim() === ''}
            onClick={() =>
              void act(() => projects.addSensitivePolicy(pid, pattern.trim(), action)).then((ok) => ok && setPattern(''))
            }
          >
            {t('workspace.rules.addSensitive')}
          </Button>
        </Stack>
      </Section>
    </>
  );
}
