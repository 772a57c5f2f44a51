import { forwardRef, useEffect, useMemo, useState, type FormEvent, type HTMLAttributes, type ReactNode } from 'react';
import {
  Alert,
  Box,
  Button,
  Chip,
  Dialog,
  DialogActions,
  DialogContent,
  DialogTitle,
  Stack,
  TextField,
  Typography,
} from '@mui/material';
import { useI18n } from '../frame/appearance';
import { useConnectionProbe } from '../frame/notices';
import { describeError } from '../errors/classify';
import { ago, agoText, listView, statusTone } from './pageModel';
import { ConfirmDialog } from '../frame/ConfirmDialog';

export { dateTime } from './pageModel';

// Every page has one level-one heading.
const HEADER_SX = { alignItems: 'center', mb: 2, flexWrap: 'wrap' };
const TITLE_SX = { flex: 1, minWidth: 0 };

export function PageHeader({ title, actions, testId }: { title: ReactNode; actions?: ReactNode; testId?: string }) {
  // A change of the actions alone (a status chip) leaves the title as it is.
  const heading = useMemo(
    () => (
      <Typography variant="h5" component="h1" sx={TITLE_SX} data-testid={testId}>
        {title}
      </Typography>
    ),
    [title, testId],
  );
  return (
    <Stack direction="row" spacing={1} sx={HEADER_SX}>
      {heading}
      {actions}
    </Stack>
  );
}

export function PageBody({ children, testId }: { children: ReactNode; testId: string }) {
  return (
    <Box sx={{ p: 3, maxWidth: 1200 }} data-testid={testId}>
      {children}
    </Box>
  );
}

export { ConfirmDialog };

// A dialog's surface that holds its content in a form, so Enter in a one-line field submits it:
// the surface keeps its dialog role (a form may not take it), the form is inside it. Given as the
// paper's component, with the form's onSubmit among the paper's props.
export const FormSurface = forwardRef<HTMLDivElement, HTMLAttributes<HTMLDivElement> & { onSubmit?(e: FormEvent): void }>(
  function FormSurface({ onSubmit, children, ...rest }, ref) {
    return (
      <div ref={ref} {...rest}>
        <form onSubmit={onSubmit} style={{ display: 'contents' }}>
          {children}
        </form>
      </div>
    );
  },
);

// A dialog's paper as a form, so Enter in a one-line field submits it.
export const formPaper = (submit: () => void) => ({
  paper: {
    component: FormSurface,
    onSubmit: (e: FormEvent) => {
      e.preventDefault();
      submit();
    },
  },
});

// One text field in a dialog; `check` returns the error to show, or null when it can be saved.
export function TextDialog(props: {
  title: string;
  label: string;
  initial: string;
  check(value: string): string | null;
  helper?(value: string): string;
  onSave(value: string): void;
  onClose(): void;
}) {
  const { t } = useI18n();
  const [value, setValue] = useState(props.initial);
  const error = props.check(value);
  const save = () => {
    if (error) return;
    props.onClose();
    props.onSave(value);
  };
  return (
    <Dialog open onClose={props.onClose} fullWidth maxWidth="sm">
      {/* The dialog's surface keeps its role; the form is inside it. */}
      <Box
        component="form"
        sx={{ display: 'contents' }}
        onSubmit={(e: FormEvent) => {
          e.preventDefault();
          save();
        }}
      >
        <DialogTitle>{props.title}</DialogTitle>
        <DialogContent>
          <TextField
            autoFocus
            fullWidth
            margin="dense"
            size="small"
            label={props.label}
            value={value}
            onChange={(e) => setValue(e.target.value)}
            error={!!error && value !== ''}
            helperText={(value !== '' && error) || props.helper?.(value) || ' '}
          />
        </DialogContent>
        <DialogActions>
          <Button onClick={props.onClose}>{t('common.cancel')}</Button>
          <Button type="submit" variant="contained" disabled={!!error}>
            {t('common.save')}
          </Button>
        </DialogActions>
      </Box>
    </Dialog>
  );
}

const STATUS_WORDS = ['active', 'completed', 'interrupted', 'canceled', 'error', 'insufficient_credit'];

// A session's status in the user's language; a word the interface does not know stays as it is.
export function statusLabel(t: (key: string) => string, status: string): string {
  return STATUS_WORDS.includes(status) ? t(`status.${status}`) : status;
}

export function StatusChip({ status }: { status: string }) {
  const { t } = useI18n();
  const word = status || 'active';
  return <Chip size="small" variant="outlined" color={statusTone(word)} label={statusLabel(t, word)} />;
}

// A model family in the user's words, as the sidebar says it; one the interface does not know
// stays as it is.
export function familyLabel(t: (key: string) => string, family: string): string {
  const key = `diagnosis.families.${family}`;
  const said = t(key);
  return said === key ? family : said;
}

// Every list names a session the same way: its title, else "Untitled".
export function sessionName(t: (key: string) => string, title: string): string {
  return title || t('sidebar.untitled');
}

export function Ago({ time }: { time: number }) {
  const { t, locale } = useI18n();
  return <>{agoText(t, locale, ago(time, Date.now()))}</>;
}

interface LoadQuery {
  isError: boolean;
  error: unknown;
  errorUpdatedAt: number;
  refetch(): unknown;
}

// A load that failed, in the user's language, with a retry; what the page showed before stays
// below it.
export function LoadFailure({ query }: { query: LoadQuery }) {
  const { t } = useI18n();
  const probe = useConnectionProbe();
  const [showDetails, setShowDetails] = useState(false);
  const d = query.isError ? describeError(t, query.error) : null;
  const category = d?.category;
  useEffect(() => {
    if (category) probe(category);
  }, [category, query.errorUpdatedAt, probe]);
  if (!d) return null;
  return (
    <Alert
      severity="error"
      sx={{ mb: 2 }}
      data-testid="load-failure"
      action={
        <>
          <Button color="inherit" size="small" onClick={() => void query.refetch()}>
            {t('errors.retry')}
          </Button>
          {d.details && (
            <Button color="inherit" size="small" aria-expanded={showDetails} onClick={() => setShowDetails((v) => !v)}>
              {showDetails ? t('errors.hideDetails') : t('errors.details')}
            </Button>
          )}
        </>
      }
    >
      {d.sentence}
      {showDetails && d.details && (
        <Box component="code" sx={{ display: 'block', mt: 1, fontSize: 12, wordBreak: 'break-word' }}>
          {d.details}
        </Box>
      )}
    </Alert>
  );
}

interface ListLoad<T> extends LoadQuery {
  isSuccess: boolean;
  data: T[] | undefined;
}

export interface ListActions<T> {
  edit(item: T): void;
  // Asks first; the item goes only once the user confirms.
  remove(item: T): void;
}

// A page's list of items: the failure of its load, the page's own controls, the words for none,
// the items as the page draws them (only when there are some) and the question before one goes.
// A fragment, so the page's container spaces every part.
export function ListSection<T>(props: {
  query: ListLoad<T>;
  toolbar?: ReactNode;
  empty?: ReactNode;
  emptyTestId?: string;
  // The words for none stay when a reload fails, as the items do.
  staleEmpty?: boolean;
  onEdit?(item: T): void;
  remove?: {
    text(item: T): ReactNode;
    label: string;
    tone?: 'danger' | 'plain';
    onConfirm(item: T): void;
  };
  children(items: T[], act: ListActions<T>): ReactNode;
}) {
  // The item asked about stays while the question fades out, so its words do not change meanwhile.
  const [asked, setAsked] = useState<{ item: T; open: boolean } | null>(null);
  const { items, empty } = listView(props.query, props.staleEmpty ?? false);
  const { onEdit, remove } = props;
  const act: ListActions<T> = {
    edit: (item) => onEdit?.(item),
    remove: (item) => setAsked({ item, open: true }),
  };
  return (
    <>
      <LoadFailure query={props.query} />
      {props.toolbar}
      {empty && props.empty && (
        <Typography color="text.secondary" data-testid={props.emptyTestId}>
          {props.empty}
        </Typography>
      )}
      {items.length > 0 && props.children(items, act)}
      {remove && (
        <ConfirmDialog
          open={asked?.open ?? false}
          text={asked ? remove.text(asked.item) : ''}
          confirmLabel={remove.label}
          tone={remove.tone}
          onConfirm={() => asked && remove.onConfirm(asked.item)}
          onClose={() => setAsked((a) => a && { ...a, open: false })}
        />
      )}
    </>
  );
}

// What sending a draft came to: true when it is kept (the dialog closes), false when it failed
// and a notice said so already, or the words the dialog shows for a refusal. A save that throws
// is told in the dialog by its cause, and the draft stays.
export type SaveResult = boolean | { error: string };

export interface Editing<T, D> {
  // As it was opened: a blank one for a new item.
  item: T;
  draft: D;
  setDraft(draft: D): void;
  // A save was asked for: from then on the editor says what stops it.
  tried: boolean;
  saving: boolean;
  // Why the last save failed, in the user's language, and the failure's own words.
  error: string;
  errorDetails: string;
  save(): Promise<void>;
  close(): void;
}

// The editor of one item in a dialog: opened for a new item or an existing one, its draft, the
// save with its pending and error state, and the close. `editing` is null while it is closed.
export function useEditorDialog<T, D>(options: {
  draft(item: T): D;
  // Whether the draft can be sent; a save asked for before then only marks it tried.
  ready?(draft: D): boolean;
  // Without it the page sends the draft on its own.
  save?(draft: D, item: T): Promise<SaveResult>;
}): { editing: Editing<T, D> | null; open(item: T): void; close(): void } {
  const { t } = useI18n();
  const probe = useConnectionProbe();
  const [current, setCurrent] = useState<{ item: T; draft: D } | null>(null);
  const [tried, setTried] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState({ sentence: '', details: '' });
  const close = () => setCurrent(null);
  const open = (item: T) => {
    setCurrent({ item, draft: options.draft(item) });
    setTried(false);
    setSaving(false);
    setError({ sentence: '', details: '' });
  };
  let editing: Editing<T, D> | null = null;
  if (current) {
    const { item, draft } = current;
    editing = {
      item,
      draft,
      setDraft: (next) => setCurrent({ item, draft: next }),
      tried,
      saving,
      error: error.sentence,
      errorDetails: error.details,
      close,
      save: async () => {
        setTried(true);
        if (!options.save || saving || (options.ready && !options.ready(draft))) return;
        setSaving(true);
        setError({ sentence: '', details: '' });
        let result: SaveResult;
        try {
          result = await options.save(draft, item);
        } catch (err) {
          const d = describeError(t, err);
          probe(d.category);
          setError({ sentence: d.sentence, details: d.details });
          setSaving(false);
          return;
        }
        setSaving(false);
        if (result === true) close();
        else if (result !== false) setError({ sentence: result.error, details: '' });
      },
    };
  }
  return { editing, open, close };
}

// Why a save failed, inside the editor: an alert, so a screen reader says it at once (the page
// behind the dialog is hidden from it, and a notice there would go unheard).
function EditorFailure({ sentence, details }: { sentence: string; details: string }) {
  const { t } = useI18n();
  const [showDetails, setShowDetails] = useState(false);
  if (!sentence) return null;
  return (
    <Alert
      severity="error"
      role="alert"
      sx={{ mb: 1 }}
      data-testid="editor-error"
      action={
        details && details !== sentence ? (
          <Button color="inherit" size="small" aria-expanded={showDetails} onClick={() => setShowDetails((v) => !v)}>
            {showDetails ? t('errors.hideDetails') : t('errors.details')}
          </Button>
        ) : undefined
      }
    >
      {sentence}
      {showDetails && (
        <Box component="code" sx={{ display: 'block', mt: 1, fontSize: 12, wordBreak: 'break-word' }}>
          {details}
        </Box>
      )}
    </Alert>
  );
}

// The frame of an editor's dialog: its title, why the last save failed, the fields, Cancel and
// Save. The dialog is a form: Enter in a one-line field saves as the button does.
export function EditorDialog(props: {
  editor: Pick<Editing<unknown, unknown>, 'save' | 'close' | 'error' | 'errorDetails'>;
  title: ReactNode;
  titleId?: string;
  maxWidth: 'sm' | 'md';
  saveDisabled: boolean;
  children: ReactNode;
}) {
  const { t } = useI18n();
  const { editor } = props;
  const save = () => void editor.save();
  return (
    <Dialog open onClose={editor.close} fullWidth maxWidth={props.maxWidth} aria-labelledby={props.titleId} slotProps={formPaper(save)}>
      <DialogTitle>{props.title}</DialogTitle>
      <DialogContent>
        <EditorFailure key={editor.error} sentence={editor.error} details={editor.errorDetails} />
        {props.children}
      </DialogContent>
      <DialogActions>
        <Button onClick={editor.close}>{t('common.cancel')}</Button>
        <Button type="submit" variant="contained" disabled={props.saveDisabled}>
          {t('common.save')}
        </Button>
      </DialogActions>
    </Dialog>
  );
}
