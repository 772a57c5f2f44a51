import { useCallback, useId, useRef, useState } from 'react';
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
  FormControlLabel,
  IconButton,
  List,
  ListItem,
  ListItemText,
  MenuItem,
  Stack,
  Switch,
  TextField,
  Typography,
} from '@mui/material';
import AddRounded from '@mui/icons-material/AddRounded';
import DeleteOutlineRounded from '@mui/icons-material/DeleteOutlineRounded';
import * as mcp from '../../services/mcp';
import { neutralised } from '../../hooks/session/approval';
import { useI18n } from '../../frame/appearance';
import { useErrorNotice, useNotices } from '../../frame/notices';
import { useMcpServers, useMcpServersChanged, useMcpStatuses } from '../../hooks/mcp';
import { EditorDialog, ListSection, formPaper, useEditorDialog, type Editing } from '../common';
import {
  actionsFor,
  argsFromText,
  argsToText,
  argumentsAreJson,
  blankServer,
  duplicateRows,
  mcpErrorKey,
  mcpFailure,
  namelessRows,
  oneLineCommand,
} from './mcpModel';

type Translate = (key: string, params?: Record<string, unknown>) => string;

// A refusal of the service in the user's words; a connect that failed shows on its card and one
// that the user cancelled needs no word.
function useReport() {
  const { t } = useI18n();
  const { notify } = useNotices();
  const generic = useErrorNotice();
  const changed = useMcpServersChanged();
  return useCallback(
    (err: unknown) => {
      const known = mcpErrorKey(err);
      if (known?.key === 'settings.mcp.errors.cancelled' || known?.key === 'settings.mcp.errors.connectFailed') return;
      if (known?.key === 'settings.mcp.errors.notFound') void changed();
      if (known) notify('error', t(known.key, known.params));
      else generic(err);
    },
    [t, notify, generic, changed],
  );
}

const STATE_TONE = { disconnected: 'default', connecting: 'info', connected: 'success', error: 'error' } as const;

// The server as edited, with its arguments as typed.
interface Draft {
  server: mcp.McpServer;
  args: string;
}

const rowsOk = (rows: mcp.Pair[]) => duplicateRows(rows).size === 0 && namelessRows(rows).size === 0;
const canSave = (s: mcp.McpServer) => s.name.trim() !== '' && rowsOk(s.env) && rowsOk(s.headers);

export function McpSection() {
  const { t } = useI18n();
  const servers = useMcpServers();
  const changed = useMcpServersChanged();
  const list = servers.data ?? [];
  const statuses = useMcpStatuses(list.map((s) => s.id));
  const [testing, setTesting] = useState<mcp.McpTool | null>(null);
  const report = useReport();
  const editor = useEditorDialog<mcp.McpServer, Draft>({
    draft: (server) => ({ server, args: argsToText(server.args) }),
    ready: ({ server }) => canSave(server),
    save: async ({ server, args }) => {
      const next = { ...server, args: argsFromText(args) };
      try {
        if (next.id) await mcp.updateServer(next);
        else await mcp.createServer(next);
        void changed();
        return true;
      } catch (err) {
        const known = mcpErrorKey(err);
        if (known?.key === 'settings.mcp.errors.notFound') void changed();
        if (known) return { error: t(known.key, known.params) };
        throw err;
      }
    },
  });

  const remove = async (s: mcp.McpServer) => {
    try {
      await mcp.deleteServer(s.id);
    } catch (err) {
      report(err);
    }
    void changed();
  };

  return (
    <Stack spacing={2} data-testid="mcp-section">
      <ListSection
        query={servers}
        toolbar={
          <>
            <Typography color="text.secondary">{t('settings.mcp.intro')}</Typography>
            <Box>
              <Button variant="contained" startIcon={<AddRounded />} onClick={() => editor.open(blankServer())}>
                {t('settings.mcp.add')}
              </Button>
            </Box>
          </>
        }
        empty={t('settings.mcp.empty')}
        onEdit={editor.open}
        remove={{ text: () => t('settings.mcp.deleteConfirm'), label: t('settings.mcp.delete'), onConfirm: (s) => void remove(s) }}
      >
        {(items, act) =>
          items.map((s) => (
            <ServerCard
              key={s.id}
              server={s}
              status={statuses[s.id]}
              onEdit={() => act.edit(s)}
              onDelete={() => act.remove(s)}
              onTest={setTesting}
              onChanged={() => void changed()}
            />
          ))
        }
      </ListSection>
      {editor.editing && <ServerEditor editor={editor.editing} />}
      {testing && <ToolTestDialog tool={testing} onClose={() => setTesting(null)} />}
    </Stack>
  );
}

function ServerCard(props: {
  server: mcp.McpServer;
  status: mcp.McpStatus | undefined;
  onEdit(): void;
  onDelete(): void;
  onTest(tool: mcp.McpTool): void;
  onChanged(): void;
}) {
  const { t } = useI18n();
  const report = useReport();
  const headingId = useId();
  const { server: s } = props;
  const state: mcp.McpState = props.status?.state ?? 'disconnected';
  const actions = actionsFor(state);
  const primary = useRef<HTMLButtonElement>(null);
  // Buttons are not disabled while their call runs (a disabled button drops the keyboard focus);
  // a second press meanwhile does nothing.
  const busy = useRef(false);

  const act = async (fn: () => Promise<void>, refresh = false) => {
    if (busy.current) return;
    busy.current = true;
    try {
      await fn();
    } catch (err) {
      report(err);
    }
    busy.current = false;
    if (refresh) props.onChanged();
  };
  const disconnect = async () => {
    const hadFocus = document.activeElement;
    await act(() => mcp.disconnect(s.id));
    // The button goes with the connection: the focus moves to Connect rather than being lost.
    if (document.activeElement === hadFocus || document.activeElement === document.body) primary.current?.focus();
  };

  const tools = state === 'connected' ? (props.status?.tools ?? []) : [];
  const info = state === 'connected' ? props.status?.serverInfo : null;
  return (
    <Card variant="outlined" component="section" aria-labelledby={headingId} data-testid={`mcp-server-${s.id}`}>
      <CardContent>
        <Stack direction="row" spacing={1} sx={{ alignItems: 'center', flexWrap: 'wrap' }}>
          <Typography id={headingId} variant="h6" component="h2" sx={{ flex: 1, minWidth: 0, overflowWrap: 'anywhere' }}>
            {neutralised(s.name)}
          </Typography>
          <Chip size="small" variant="outlined" label={t(`settings.mcp.transports.${s.transport}`)} />
          <Chip
            size="small"
            color={STATE_TONE[state]}
            label={t(`settings.mcp.states.${state}`)}
            data-testid="mcp-state"
            data-state={state}
            data-updated-at={props.status?.updatedAtMs ?? 0}
          />
          <FormControlLabel
            control={
              <Switch checked={s.enabled} onChange={(e) => void act(() => mcp.setEnabled(s.id, e.target.checked), true)} />
            }
            label={t('settings.mcp.enabled')}
          />
        </Stack>
        <Typography color="text.secondary" sx={{ fontFamily: 'monospace', overflowWrap: 'anywhere', mt: 1 }}>
          {s.transport === 'stdio' ? [s.command, ...s.args].join(' ') : s.url}
        </Typography>
        {s.nameProblem && (
          <Alert severity="warning" sx={{ mt: 1 }} data-testid="mcp-name-problem">
            {t('settings.mcp.nameProblem', { reason: s.nameProblem })}
          </Alert>
        )}
        {!s.enabled && state === 'disconnected' && (
          <Typography color="text.secondary" sx={{ mt: 1 }}>
            {t('settings.mcp.enableToConnect')}
          </Typography>
        )}
        {state === 'error' && <FailureNote status={props.status} server={s} />}
        {info && (
          <Typography color="text.secondary" sx={{ mt: 1 }}>
            {t('settings.mcp.serverInfo', { name: info.name, version: info.version, protocol: info.protocolVersion })}
          </Typography>
        )}
        {state === 'connected' && (
          <Box sx={{ mt: 2 }}>
            <Typography variant="subtitle1" component="h3">
              {t('settings.mcp.tools', { count: tools.length })}
            </Typography>
            {tools.length === 0 ? (
              <Typography color="text.secondary">{t('settings.mcp.noTools')}</Typography>
            ) : (
              <List dense disablePadding data-testid="mcp-tools">
                {tools.map((tool) => (
                  <ListItem
                    key={tool.name}
                    disableGutters
                    secondaryAction={
                      <Button size="small" onClick={() => props.onTest(tool)} aria-label={t('settings.mcp.testTool', { name: tool.name })}>
                        {t('settings.mcp.test')}
                      </Button>
                    }
                  >
                    <ListItemText
                      primary={tool.title || tool.name}
                      secondary={tool.description ? `${tool.qualifiedName} — ${tool.description}` : tool.qualifiedName}
                      slotProps={{ secondary: { sx: { overflowWrap: 'anywhere' } } }}
                      sx={{ pr: 10 }}
                    />
                  </ListItem>
                ))}
              </List>
            )}
          </Box>
        )}
      </CardContent>
      <CardActions sx={{ flexWrap: 'wrap' }}>
        <Button
          ref={primary}
          size="small"
          variant={actions.primary === 'connect' ? 'contained' : 'text'}
          disabled={!s.enabled}
          onClick={() => void act(() => (actions.primary === 'connect' ? mcp.connect(s.id) : mcp.reconnect(s.id)))}
        >
          {t(`settings.mcp.${actions.primary}`)}
        </Button>
        {actions.disconnect && (
          <Button size="small" onClick={() => void disconnect()}>
            {t('settings.mcp.disconnect')}
          </Button>
        )}
        <Button size="small" onClick={props.onEdit}>
          {t('settings.mcp.edit')}
        </Button>
        <Button size="small" color="error" onClick={props.onDelete}>
          {t('settings.mcp.delete')}
        </Button>
      </CardActions>
    </Card>
  );
}

// Name and value rows of the environment or the headers; values are secrets, typed and shown as
// dots only.
function PairRows(props: { kind: 'env' | 'header'; rows: mcp.Pair[]; onChange(rows: mcp.Pair[]): void }) {
  const { t } = useI18n();
  const dupes = duplicateRows(props.rows);
  const nameless = namelessRows(props.rows);
  const edit = (i: number, change: Partial<mcp.Pair>) => props.onChange(props.rows.map((r, j) => (j === i ? { ...r, ...change } : r)));
  const k = `settings.mcp.${props.kind}`;
  return (
    <Stack spacing={1} sx={{ mt: 2 }}>
      <Typography variant="subtitle2" component="h3">
        {t(`${k}.title`)}
      </Typography>
      <Typography variant="body2" color="text.secondary">
        {t(`${k}.hint`)}
      </Typography>
      {props.rows.map((r, i) => {
        const n = i + 1;
        const problem = dupes.has(i) ? t('settings.mcp.duplicateName') : nameless.has(i) ? t('settings.mcp.missingName') : '';
        return (
          <Stack key={i} direction="row" spacing={1} sx={{ alignItems: 'flex-start' }}>
            <TextField
              size="small"
              label={t(`${k}.name`, { n })}
              value={r.key}
              error={problem !== ''}
              helperText={problem || ' '}
              onChange={(e) => edit(i, { key: e.target.value })}
              sx={{ flex: 1 }}
              slotProps={{ htmlInput: { autoComplete: 'off', spellCheck: false } }}
            />
            <TextField
              size="small"
              type="password"
              label={t(`${k}.value`, { n })}
              value={r.value}
              helperText=" "
              onChange={(e) => edit(i, { value: e.target.value })}
              sx={{ flex: 1 }}
              slotProps={{ htmlInput: { autoComplete: 'new-password' } }}
            />
            <IconButton aria-label={t(`${k}.remove`, { n })} onClick={() => props.onChange(props.rows.filter((_, j) => j !== i))}>
              <DeleteOutlineRounded />
            </IconButton>
          </Stack>
        );
      })}
      <Box>
        <Button size="small" startIcon={<AddRounded />} onClick={() => props.onChange([...props.rows, { key: '', value: '' }])}>
          {t(`${k}.add`)}
        </Button>
      </Box>
    </Stack>
  );
}

// A text of the editor, named `settings.mcp.<label>` with its hint `<label>Hint`; typed as it is.
function Field(props: {
  label: string;
  value: string;
  onChange(value: string): void;
  multiline?: boolean;
  type?: string;
  autoFocus?: boolean;
  // In place of the field's usual help.
  hint?: string;
}) {
  const { t } = useI18n();
  return (
    <TextField
      autoFocus={props.autoFocus}
      fullWidth
      margin="dense"
      size="small"
      multiline={props.multiline}
      minRows={props.multiline ? 2 : undefined}
      type={props.type}
      label={t(`settings.mcp.${props.label}`)}
      helperText={props.hint ?? t(`settings.mcp.${props.label}Hint`)}
      value={props.value}
      onChange={(e) => props.onChange(e.target.value)}
      slotProps={{ htmlInput: { spellCheck: false } }}
    />
  );
}

function ServerEditor({ editor }: { editor: Editing<mcp.McpServer, Draft> }) {
  const { t } = useI18n();
  const { server: s, args } = editor.draft;
  const setS = (server: mcp.McpServer) => editor.setDraft({ server, args });
  const stdio = s.transport === 'stdio';
  const oneLine = stdio ? oneLineCommand(s.command, argsFromText(args)) : null;

  return (
    <EditorDialog
      editor={editor}
      maxWidth="md"
      title={s.id ? t('common.editTitle', { name: editor.item.name }) : t('settings.mcp.addTitle')}
      saveDisabled={!canSave(s)}
    >
      <Field autoFocus label="name" value={s.name} onChange={(name) => setS({ ...s, name })} />
      <TextField
        select
        fullWidth
        margin="dense"
        size="small"
        label={t('settings.mcp.transport')}
        value={s.transport}
        onChange={(e) => setS({ ...s, transport: e.target.value as mcp.Transport })}
      >
        {mcp.TRANSPORTS.map((tr) => (
          <MenuItem key={tr} value={tr}>
            {t(`settings.mcp.transportChoices.${tr}`)}
          </MenuItem>
        ))}
      </TextField>
      {stdio ? (
        <>
          <Field
            label="command"
            value={s.command}
            onChange={(command) => setS({ ...s, command })}
            hint={oneLine ? t('settings.mcp.failure.oneLine', { program: oneLine.program, args: oneLine.args.join(' ') }) : undefined}
          />
          <Field label="args" multiline value={args} onChange={(next) => editor.setDraft({ server: s, args: next })} />
          <Field label="dir" value={s.dir} onChange={(dir) => setS({ ...s, dir })} />
          <PairRows kind="env" rows={s.env} onChange={(env) => setS({ ...s, env })} />
        </>
      ) : (
        <>
          <Field label="url" type="url" value={s.url} onChange={(url) => setS({ ...s, url })} />
          <PairRows kind="header" rows={s.headers} onChange={(headers) => setS({ ...s, headers })} />
        </>
      )}
      <FormControlLabel
        sx={{ mt: 1 }}
        control={<Switch checked={s.enabled} onChange={(e) => setS({ ...s, enabled: e.target.checked })} />}
        label={t('settings.mcp.enabled')}
      />
      {s.id && (
        <Typography variant="body2" color="text.secondary">
          {t('settings.mcp.saveDisconnects')}
        </Typography>
      )}
    </EditorDialog>
  );
}

// Why a server is in error: the cause in a sentence, what the server last said on its standard
// error, and the client's own words behind "Details".
function FailureNote({ status, server }: { status: mcp.McpStatus | undefined; server: mcp.McpServer }) {
  const { t } = useI18n();
  const sentences = mcpFailure(
    {
      errorKind: status?.errorKind ?? '',
      exitCode: status?.exitCode ?? null,
      lastError: status?.lastError || t('settings.mcp.unknownReason'),
    },
    server,
  );
  return (
    <Alert severity="error" sx={{ mt: 1 }} data-testid="mcp-last-error">
      {sentences.map((x) => (
        <Typography key={x.key} variant="body2" component="p">
          {t(x.key, x.params)}
        </Typography>
      ))}
      {status?.stderr && (
        <>
          <Typography variant="body2" component="p" sx={{ mt: 1 }}>
            {t('settings.mcp.failure.stderr')}
          </Typography>
          <Box component="pre" sx={{ fontSize: 12, whiteSpace: 'pre-wrap', overflowWrap: 'anywhere', m: 0 }} data-testid="mcp-stderr">
            {status.stderr}
          </Box>
        </>
      )}
      {status?.errorKind && status.lastError && (
        <Box component="details" sx={{ typography: 'body2', mt: 1 }}>
          <Box component="summary" sx={{ cursor: 'pointer' }}>
            {t('settings.mcp.failure.details')}
          </Box>
          {status.lastError}
        </Box>
      )}
    </Alert>
  );
}

function resultText(t: Translate, r: mcp.McpCallResult, qualified: string): { severity: 'success' | 'warning' | 'error'; text: string } {
  if (r.ok && !r.isToolError) return { severity: 'success', text: t('settings.mcp.result.ok') };
  if (r.ok) return { severity: 'warning', text: t('settings.mcp.result.toolError') };
  const known = ['INVALID_ARGUMENT', 'MCP_NOT_CONNECTED', 'MCP_CALL_FAILED'].includes(r.errorCode) ? r.errorCode : 'other';
  return { severity: 'error', text: t(`settings.mcp.result.codes.${known}`, { server: mcp.mcpServerOf(qualified) }) };
}

function ToolTestDialog(props: { tool: mcp.McpTool; onClose(): void }) {
  const { t } = useI18n();
  const generic = useErrorNotice();
  const [args, setArgs] = useState('{}');
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<mcp.McpCallResult | null>(null);
  const valid = argumentsAreJson(args);

  const run = async () => {
    if (!valid || running) return;
    setRunning(true);
    setResult(null);
    try {
      setResult(await mcp.callTool(props.tool.qualifiedName, args));
    } catch (err) {
      generic(err);
    }
    setRunning(false);
  };
  const shown = result ? resultText(t, result, props.tool.qualifiedName) : null;

  return (
    <Dialog open onClose={props.onClose} fullWidth maxWidth="md" slotProps={formPaper(() => void run())}>
      <DialogTitle>{t('settings.mcp.testTitle', { name: props.tool.qualifiedName })}</DialogTitle>
      <DialogContent>
        {props.tool.description && <Typography sx={{ mb: 1 }}>{props.tool.description}</Typography>}
        <TextField
          autoFocus
          fullWidth
          multiline
          minRows={3}
          margin="dense"
          label={t('settings.mcp.arguments')}
          helperText={valid ? t('settings.mcp.argumentsHint') : t('settings.mcp.argumentsInvalid')}
          error={!valid}
          value={args}
          onChange={(e) => setArgs(e.target.value)}
          slotProps={{ htmlInput: { spellCheck: false, style: { fontFamily: 'monospace' } } }}
        />
        {shown && result && (
          <Box sx={{ mt: 1 }} data-testid="mcp-test-result" role="status">
            <Alert severity={shown.severity}>{shown.text}</Alert>
            <Box
              component="pre"
              tabIndex={0}
              aria-label={t('settings.mcp.output')}
              sx={{ whiteSpace: 'pre-wrap', overflowWrap: 'anywhere', maxHeight: 320, overflow: 'auto', p: 1, bgcolor: 'action.hover' }}
            >
              {result.output}
            </Box>
          </Box>
        )}
      </DialogContent>
      <DialogActions>
        <Button onClick={props.onClose}>{t('settings.mcp.close')}</Button>
        <Button type="submit" variant="contained" disabled={!valid}>
          {t('settings.mcp.run')}
        </Button>
      </DialogActions>
    </Dialog>
  );
}
