import { useEffect, useMemo, useRef, useState } from 'react';
import {
  Alert,
  Box,
  Button,
  Checkbox,
  Dialog,
  DialogActions,
  DialogContent,
  DialogTitle,
  FormControlLabel,
  IconButton,
  List,
  ListItem,
  ListItemButton,
  ListItemIcon,
  ListItemText,
  MenuItem,
  Stack,
  TextField,
  Typography,
} from '@mui/material';
import FolderRounded from '@mui/icons-material/FolderRounded';
import InsertDriveFileOutlined from '@mui/icons-material/InsertDriveFileOutlined';
import ArrowUpwardRounded from '@mui/icons-material/ArrowUpwardRounded';
import { setPickerHost, type DialogKind, type DialogOptions } from '../runtime';
import { listDirectory, type DirListing } from '../services/files';
import { useI18n } from './appearance';
import {
  cancelled,
  filterTest,
  folderChoice,
  formatSize,
  joinPath,
  pickable,
  pickerErrorKey,
  typedFolder,
  validFileName,
} from './pickerModel';

interface PickRequest {
  id: number;
  kind: DialogKind;
  options: DialogOptions;
  resolve(value: string | string[]): void;
}

// Browser mode has no native file dialogs: the runtime's dialogs are drawn here, over folder
// listings from the client. One at a time; a new request cancels the one that is open.
export function FilePickerHost() {
  const [request, setRequest] = useState<PickRequest | null>(null);
  const open = useRef<PickRequest | null>(null);
  useEffect(() => {
    let next = 0;
    setPickerHost(
      (kind, options) =>
        new Promise((resolve) => {
          open.current?.resolve(cancelled(open.current.kind));
          open.current = { id: ++next, kind, options, resolve };
          setRequest(open.current);
        }),
    );
    return () => {
      setPickerHost(null);
      open.current?.resolve(cancelled(open.current.kind));
      open.current = null;
    };
  }, []);
  if (!request) return null;
  const finish = (value: string | string[]) => {
    request.resolve(value);
    if (open.current === request) open.current = null;
    setRequest(null);
  };
  return <FilePicker key={request.id} kind={request.kind} options={request.options} onDone={finish} />;
}

const TITLE_KEYS: Record<DialogKind, string> = {
  openFile: 'picker.titleOpenFile',
  openFiles: 'picker.titleOpenFiles',
  openDirectory: 'picker.titleOpenDirectory',
  saveFile: 'picker.titleSaveFile',
};

function FilePicker(props: { kind: DialogKind; options: DialogOptions; onDone(value: string | string[]): void }) {
  const { kind, options, onDone } = props;
  const { t } = useI18n();
  const [listing, setListing] = useState<DirListing | null>(null);
  const [location, setLocation] = useState('');
  // The dictionary key of the last failure, and the path that failed (it cannot be chosen).
  const [error, setError] = useState('');
  const [refused, setRefused] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const fieldNow = useRef('');
  fieldNow.current = location;
  const [showHidden, setShowHidden] = useState(options.showHiddenFiles ?? false);
  const [selected, setSelected] = useState<string[]>([]);
  const [fileName, setFileName] = useState(options.defaultFilename ?? '');
  const [confirmReplace, setConfirmReplace] = useState('');
  const filters = useMemo(() => options.filters ?? [], [options.filters]);
  const [filterIndex, setFilterIndex] = useState(0);
  const matches = useMemo(() => filterTest(filters[filterIndex]), [filters, filterIndex]);
  const seq = useRef(0);

  // Lists a folder; `then` runs with the listing once it is shown.
  const load = (path: string, hidden = showHidden, then?: (l: DirListing) => void) => {
    const mine = ++seq.current;
    const typedBefore = fieldNow.current;
    setChecking(true);
    listDirectory(path, hidden).then(
      (l) => {
        if (mine !== seq.current) return;
        setChecking(false);
        setListing(l);
        // A listing that arrives late must not replace what the user typed while it loaded.
        if (fieldNow.current === typedBefore) setLocation(l.path);
        setSelected([]);
        setConfirmReplace('');
        setError('');
        setRefused(null);
        then?.(l);
      },
      (e: unknown) => {
        if (mine !== seq.current) return;
        setChecking(false);
        setError(pickerErrorKey(e));
        setRefused(typedFolder(path));
      },
    );
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => load(options.defaultDirectory ?? ''), []);

  const folder = listing?.path ?? '';
  // The field shows the listed folder unless the user has typed something else since.
  const fieldIsListed = listing !== null && typedFolder(location) === listing.path;
  const choice = folderChoice(location, listing?.path ?? null, refused);
  const choose = (names: string[]) => {
    if (kind === 'openFiles') onDone(names.map((n) => joinPath(folder, n)));
    else onDone(names.length > 0 ? joinPath(folder, names[0]) : '');
  };
  const accept = () => {
    if (kind === 'openDirectory') {
      if (choice.action === 'take') return onDone(choice.path);
      // A typed path is listed first; it is taken only when it is a folder and still what the
      // field says once the answer is back.
      if (choice.action === 'check') {
        const asked = choice.path;
        load(asked, showHidden, (l) => {
          if (typedFolder(fieldNow.current) === asked || typedFolder(fieldNow.current) === l.path) onDone(l.path);
        });
      }
      return;
    }
    if (!listing || !fieldIsListed) return;
    if (kind === 'saveFile') {
      const name = fileName.trim();
      if (!validFileName(name)) return;
      const existing = listing.entries.find((e) => e.name === name);
      if (existing?.kind === 'folder') return load(joinPath(folder, name));
      if (existing && confirmReplace !== name) return setConfirmReplace(name);
      return onDone(joinPath(folder, name));
    }
    if (selected.length > 0) choose(selected);
  };
  const canAccept =
    !checking &&
    (kind === 'openDirectory'
      ? choice.action !== 'none'
      : fieldIsListed && (kind === 'saveFile' ? validFileName(fileName) : selected.length > 0));

  const toggle = (name: string) => {
    if (kind === 'saveFile') {
      setFileName(name);
      setConfirmReplace('');
    } else if (kind === 'openFiles') {
      setSelected((s) => (s.includes(name) ? s.filter((n) => n !== name) : [...s, name]));
    } else {
      setSelected([name]);
    }
  };

  const acceptLabel = kind === 'openDirectory' ? t('picker.select') : kind === 'saveFile' ? t('picker.save') : t('picker.open');
  return (
    <Dialog open onClose={() => onDone(cancelled(kind))} fullWidth maxWidth="sm" data-testid="file-picker">
      <DialogTitle>{options.title || t(TITLE_KEYS[kind])}</DialogTitle>
      <DialogContent>
        <Stack direction="row" spacing={1} sx={{ alignItems: 'center', mt: 1 }}>
          <IconButton
            size="small"
            aria-label={t('picker.up')}
            disabled={!listing?.parent}
            onClick={() => listing?.parent && load(listing.parent)}
          >
            <ArrowUpwardRounded fontSize="small" />
          </IconButton>
          <TextField
            size="small"
            fullWidth
            label={t('picker.location')}
            value={location}
            onChange={(e) => setLocation(e.target.value)}
            error={!!error && typedFolder(location) === refused}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                load(location.trim());
              }
            }}
            slotProps={{ htmlInput: { 'data-testid': 'picker-location' } }}
          />
          <Button onClick={() => load(location.trim())}>{t('picker.go')}</Button>
        </Stack>
        {error && (
          <Alert severity="error" sx={{ mt: 1 }} data-testid="picker-error">
            {t(error, { path: refused ?? '' })}
          </Alert>
        )}
        <List dense sx={{ height: 300, overflow: 'auto', mt: 1, border: 1, borderColor: 'divider', borderRadius: 1 }}>
          {listing?.entries.map((e) => {
            const isFolder = e.kind === 'folder';
            const canPick = pickable(kind, e, matches) || (kind === 'saveFile' && e.kind === 'file');
            if (!isFolder && kind !== 'openDirectory' && kind !== 'saveFile' && e.kind === 'file' && !matches(e.name)) {
              return null;
            }
            return (
              <ListItem key={e.name} disablePadding>
                <ListItemButton
                  dense
                  disabled={!isFolder && !canPick}
                  selected={selected.includes(e.name)}
                  onClick={() => (isFolder ? load(joinPath(folder, e.name)) : toggle(e.name))}
                  onDoubleClick={() => !isFolder && kind === 'openFile' && canPick && choose([e.name])}
                >
                  <ListItemIcon sx={{ minWidth: 32 }}>
                    {isFolder ? <FolderRounded fontSize="small" /> : <InsertDriveFileOutlined fontSize="small" />}
                  </ListItemIcon>
                  <ListItemText primary={e.name} secondary={e.kind === 'file' ? formatSize(e.size) : undefined} />
                </ListItemButton>
              </ListItem>
            );
          })}
          {listing?.entries.length === 0 && (
            <ListItem>
              <ListItemText primary={t('picker.empty')} slotProps={{ primary: { color: 'text.secondary' } }} />
            </ListItem>
          )}
        </List>
        {listing?.truncated && (
          <Typography variant="body2" color="text.secondary">
            {t('picker.truncated', { count: listing.entries.length })}
          </Typography>
        )}
        <Box sx={{ display: 'flex', gap: 2, alignItems: 'center', mt: 1, flexWrap: 'wrap' }}>
          <FormControlLabel
            control={
              <Checkbox
                size="small"
                checked={showHidden}
                onChange={(e) => {
                  setShowHidden(e.target.checked);
                  if (listing) load(listing.path, e.target.checked);
                }}
              />
            }
            label={t('picker.showHidden')}
          />
          {filters.length > 0 && kind !== 'openDirectory' && (
            <TextField
              select
              size="small"
              label={t('picker.fileType')}
              value={filterIndex}
              onChange={(e) => setFilterIndex(Number(e.target.value))}
              sx={{ minWidth: 200 }}
            >
              {filters.map((f, i) => (
                <MenuItem key={i} value={i}>
                  {f.displayName || f.pattern}
                </MenuItem>
              ))}
            </TextField>
          )}
        </Box>
        {kind === 'saveFile' && (
          <TextField
            size="small"
            fullWidth
            margin="dense"
            label={t('picker.fileName')}
            value={fileName}
            onChange={(e) => {
              setFileName(e.target.value);
              setConfirmReplace('');
            }}
            onKeyDown={(e) => e.key === 'Enter' && accept()}
            helperText={confirmReplace ? t('picker.replace', { name: confirmReplace }) : undefined}
          />
        )}
        {kind === 'openDirectory' && (
          <Typography variant="body2" color="text.secondary" sx={{ mt: 1 }}>
            {t('picker.folderHint')}
          </Typography>
        )}
      </DialogContent>
      <DialogActions>
        <Button onClick={() => onDone(cancelled(kind))}>{t('picker.cancel')}</Button>
        <Button variant="contained" disabled={!canAccept} onClick={accept} data-testid="picker-accept">
          {confirmReplace ? t('picker.replaceButton') : acceptLabel}
        </Button>
      </DialogActions>
    </Dialog>
  );
}
