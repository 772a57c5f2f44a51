import { memo, useCallback, useId, useMemo, useRef, useState, type ClipboardEvent, type KeyboardEvent, type Ref } from 'react';
import {
  Box,
  Button,
  Chip,
  Dialog,
  DialogActions,
  DialogContent,
  DialogTitle,
  FormControl,
  FormControlLabel,
  IconButton,
  List,
  ListItem,
  ListItemButton,
  ListItemText,
  ListSubheader,
  MenuItem,
  Paper,
  Radio,
  RadioGroup,
  Select,
  Stack,
  TextField,
} from '@mui/material';
import AttachFileRounded from '@mui/icons-material/AttachFileRounded';
import CloseRounded from '@mui/icons-material/CloseRounded';
import { useI18n } from '../../frame/appearance';
import type { SlashCommand } from '../../hooks/session/stream';
import { useAutoHeight } from './autoHeight';

const ACTIONS_SX = { mt: 1, alignItems: 'center', flexWrap: 'wrap' } as const;
const FILL_SX = { flex: 1 };
const PAPER_SX = { mt: 1, p: 1, position: 'relative' } as const;
// The actions change the moment a request is sent (Send greys out, the running set appears): a
// fade of their colours would draw a frame after frame while the start is on its way.
const STILL_SX = { transition: 'none' } as const;
const ACTIONS = 'fw-composer-actions';
const WHEN_RUNNING = 'fw-when-running';
const WHEN_IDLE = 'fw-when-idle';

// Where the user writes: the "/" command menu, the attached files, the input, and the actions of
// the moment (send or continue while idle; steer, fork and stop while the session runs).
export const Composer = memo(function Composer(props: {
  input: string;
  onInput(value: string): void;
  onKeyDown(e: KeyboardEvent): void;
  onPaste(e: ClipboardEvent): void;
  commands: SlashCommand[];
  onCommand(c: SlashCommand): void;
  attachments: string[];
  onAttach(): void;
  onDetach(path: string): void;
  running: boolean;
  position: 'front' | 'back';
  onPosition(p: 'front' | 'back'): void;
  sendDisabled: boolean;
  continuing: boolean;
  onSend(): void;
  onSteer(): void;
  onFork(): void;
  onStop(): void;
  inputRef?: Ref<HTMLTextAreaElement>;
}) {
  const { t } = useI18n();
  const { running } = props;
  const menuId = useId();
  return (
    <Paper variant="outlined" sx={PAPER_SX}>
      {props.commands.length > 0 && (
        <Paper elevation={4} sx={{ position: 'absolute', bottom: '100%', left: 0, right: 0, maxHeight: 240, overflowY: 'auto' }}>
          <List dense aria-label={t('diagnosis.commands.title')}>
            {(['builtin', 'skill', 'user'] as const).map((g) => {
              const inGroup = props.commands.filter((c) => c.group === g);
              if (inGroup.length === 0) return null;
              // A group is an item of the menu holding a list of its own, named by its header: a
              // list holds only items.
              return (
                <Box component="li" key={g}>
                  <Box component="ul" aria-labelledby={`${menuId}-${g}`} sx={{ p: 0 }}>
                    <ListSubheader id={`${menuId}-${g}`}>{t(`diagnosis.commands.${g}`)}</ListSubheader>
                    {inGroup.map((c) => (
                      <ListItem key={`${g}:${c.name}`} disablePadding>
                        <ListItemButton onClick={() => props.onCommand(c)}>
                          <ListItemText primary={c.name} secondary={c.description || undefined} />
                        </ListItemButton>
                      </ListItem>
                    ))}
                  </Box>
                </Box>
              );
            })}
          </List>
        </Paper>
      )}
      {props.attachments.length > 0 && (
        <Stack direction="row" spacing={1} sx={{ mb: 1, flexWrap: 'wrap' }}>
          {props.attachments.map((a) => (
            <Chip key={a} size="small" label={a.split('/').pop()} onDelete={() => props.onDetach(a)} />
          ))}
        </Stack>
      )}
      <ComposerInput
        value={props.input}
        onChange={props.onInput}
        onKeyDown={props.onKeyDown}
        onPaste={props.onPaste}
        placeholder={running ? t('diagnosis.steerPlaceholder') : t('diagnosis.placeholder')}
        label={t('diagnosis.input')}
        inputRef={props.inputRef}
      />
      <ComposerActions
        running={running}
        position={props.position}
        onPosition={props.onPosition}
        steerDisabled={!props.input.trim() || props.sendDisabled}
        sendDisabled={props.sendDisabled}
        continuing={props.continuing}
        onAttach={props.onAttach}
        onSend={props.onSend}
        onSteer={props.onSteer}
        onFork={props.onFork}
        onStop={props.onStop}
      />
    </Paper>
  );
});

// The actions of the moment, apart from the input: a typed key draws them again only when the
// input turns empty or not, and the steer position's select only when the position changes.
// Both sets are built once and the one not of the moment is hidden (global.css): built at the
// send, the running set (a select among them) was most of what the start's render built.
// Stop stands away from Send's place: the second click of a quick double click on Send, or a
// click right after Enter, lands where Send was once the run has started. What comes there is
// the instruction's button, disabled while the start is on its way and while the input is empty.
const ComposerActions = memo(function ComposerActions(props: {
  running: boolean;
  position: 'front' | 'back';
  onPosition(p: 'front' | 'back'): void;
  steerDisabled: boolean;
  sendDisabled: boolean;
  continuing: boolean;
  onAttach(): void;
  onSend(): void;
  onSteer(): void;
  onFork(): void;
  onStop(): void;
}) {
  const { t } = useI18n();
  const { running, position, onPosition, onSteer, onFork, onStop, onSend, continuing } = props;
  // The hidden set stays disabled and is not drawn again while the other is shown.
  const steerDisabled = props.steerDisabled || !running;
  const sendDisabled = props.sendDisabled || running;
  const steerPosition = useMemo(
    () => <SteerPosition position={position} onPosition={onPosition} className={WHEN_RUNNING} />,
    [position, onPosition],
  );
  const steerButton = useMemo(
    () => (
      <Button onClick={onSteer} disabled={steerDisabled} data-testid="diagnosis-steer" sx={STILL_SX} className={WHEN_RUNNING}>
        {t('diagnosis.steer')}
      </Button>
    ),
    [onSteer, steerDisabled, t],
  );
  // Fork and Stop stay as they are when the input turns empty or not.
  const fork = useMemo(
    () => (
      <Button onClick={onFork} sx={STILL_SX} className={WHEN_RUNNING}>
        {t('diagnosis.fork')}
      </Button>
    ),
    [onFork, t],
  );
  const stop = useMemo(
    () => (
      <Button color="error" variant="outlined" onClick={onStop} data-testid="diagnosis-stop" sx={STILL_SX} className={WHEN_RUNNING}>
        {t('diagnosis.stop')}
      </Button>
    ),
    [onStop, t],
  );
  const sendButton = useMemo(
    () => (
      <Button variant="contained" onClick={onSend} disabled={sendDisabled} data-testid="diagnosis-send" sx={STILL_SX} className={WHEN_IDLE}>
        {continuing ? t('diagnosis.continue') : t('diagnosis.send')}
      </Button>
    ),
    [onSend, sendDisabled, continuing, t],
  );
  return (
    <Stack direction="row" spacing={1} sx={ACTIONS_SX} className={ACTIONS} data-running={running ? '' : undefined}>
      <AttachButton onAttach={props.onAttach} />
      {stop}
      <Box sx={FILL_SX} />
      {steerPosition}
      {fork}
      {steerButton}
      {sendButton}
    </Stack>
  );
});

const AttachButton = memo(function AttachButton(props: { onAttach(): void }) {
  const { t } = useI18n();
  return (
    <IconButton onClick={props.onAttach} aria-label={t('diagnosis.attach')}>
      <AttachFileRounded />
    </IconButton>
  );
});

const SteerPosition = memo(function SteerPosition(props: { position: 'front' | 'back'; onPosition(p: 'front' | 'back'): void; className?: string }) {
  const { t } = useI18n();
  const { onPosition } = props;
  return (
    <FormControl size="small" className={props.className}>
      <Select value={props.position} onChange={(e) => onPosition(e.target.value as 'front' | 'back')} inputProps={{ 'aria-label': t('diagnosis.steerMode') }}>
        <MenuItem value="back">{t('diagnosis.steerBack')}</MenuItem>
        <MenuItem value="front">{t('diagnosis.steerFront')}</MenuItem>
      </Select>
    </FormControl>
  );
});

// A plain text area in the multiline field's place: the field's own one measures itself in every
// render.
const INPUT_SLOTS = (label: string) => ({
  input: { inputComponent: 'textarea' as const },
  htmlInput: { 'aria-label': label, 'data-testid': 'diagnosis-input', type: undefined },
});

// The input keeps its props while the transcript streams, and sizes itself once a frame at most
// (useAutoHeight): a measure while React commits forces a layout of the whole page, which a long
// transcript makes costly.
interface InputProps {
  value: string;
  placeholder: string;
  label: string;
  onChange(value: string): void;
  onKeyDown(e: KeyboardEvent): void;
  onPaste(e: ClipboardEvent): void;
  inputRef?: Ref<HTMLTextAreaElement>;
}

const ComposerInput = memo(function ComposerInput(props: InputProps) {
  const { onChange, inputRef } = props;
  const own = useRef<HTMLTextAreaElement | null>(null);
  const setRef = useCallback(
    (el: HTMLTextAreaElement | null) => {
      own.current = el;
      if (typeof inputRef === 'function') inputRef(el);
      else if (inputRef) (inputRef as { current: HTMLTextAreaElement | null }).current = el;
    },
    [inputRef],
  );
  useAutoHeight(own, props.value, 10);
  return (
    <TextField
      fullWidth
      multiline
      rows={2}
      value={props.value}
      onChange={(e) => onChange(e.target.value)}
      onKeyDown={props.onKeyDown}
      onPaste={props.onPaste}
      placeholder={props.placeholder}
      inputRef={setRef}
      slotProps={INPUT_SLOTS(props.label)}
    />
  );
}, sameInput);

// The placeholder is seen only while the input is empty: a new one waits for that, so the send
// (the input still full) does not draw the whole field again for it.
function sameInput(prev: InputProps, next: InputProps): boolean {
  for (const k of Object.keys(next) as Array<keyof InputProps>) {
    if (prev[k] === next[k]) continue;
    if (k === 'placeholder' && next.value !== '' && prev.value === next.value) continue;
    return false;
  }
  return Object.keys(prev).length === Object.keys(next).length;
}

export function ForkDialog(props: { onClose(): void; onFork(prompt: string, inherit: 'full' | 'compressed'): Promise<void> }) {
  const { t } = useI18n();
  const [prompt, setPrompt] = useState('');
  const [inherit, setInherit] = useState<'full' | 'compressed'>('full');
  return (
    <Dialog open onClose={props.onClose} fullWidth maxWidth="sm" aria-labelledby="fork-title">
      <DialogTitle id="fork-title">{t('diagnosis.forkTitle')}</DialogTitle>
      <DialogContent>
        <TextField
          autoFocus
          fullWidth
          multiline
          minRows={3}
          margin="dense"
          label={t('diagnosis.forkPrompt')}
          value={prompt}
          onChange={(e) => setPrompt(e.target.value)}
        />
        <RadioGroup row value={inherit} onChange={(e) => setInherit(e.target.value as 'full' | 'compressed')} aria-label={t('diagnosis.forkInherit')}>
          <FormControlLabel value="full" control={<Radio />} label={t('diagnosis.inheritFull')} />
          <FormControlLabel value="compressed" control={<Radio />} label={t('diagnosis.inheritCompressed')} />
        </RadioGroup>
      </DialogContent>
      <DialogActions>
        <Button onClick={props.onClose} startIcon={<CloseRounded />}>
          {t('common.cancel')}
        </Button>
        <Button
          variant="contained"
          disabled={!prompt.trim()}
          onClick={() => {
            props.onClose();
            void props.onFork(prompt.trim(), inherit);
          }}
        >
          {t('diagnosis.fork')}
        </Button>
      </DialogActions>
    </Dialog>
  );
}
