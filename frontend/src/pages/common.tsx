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
import { ago, agoText, statusTone } from './pageModel';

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

export { ConfirmDialog } from '../frame/ConfirmDialog';

// One text field in a dialog; `check` returns the error to show, or null when it can be saved.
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
