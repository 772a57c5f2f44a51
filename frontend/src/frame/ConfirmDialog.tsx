import { useId, type ReactNode } from 'react';
import { Button, Dialog, DialogActions, DialogContent, Typography } from '@mui/material';
import { useI18n } from './appearance';

// A question with Cancel and one action; the question names the dialog for assistive technology.
export function ConfirmDialog(props: {
  open: boolean;
  text: ReactNode;
  confirmLabel: string;
  // Only actions that destroy something are coloured as a danger.
  tone?: 'danger' | 'plain';
  onConfirm(): void;
  onClose(): void;
}) {
  const { t } = useI18n();
  const textId = useId();
  return (
    <Dialog open={props.open} onClose={props.onClose} aria-labelledby={textId}>
      <DialogContent>
        <Typography id={textId} sx={{ whiteSpace: 'pre-line' }}>
          {props.text}
        </Typography>
      </DialogContent>
      <DialogActions>
        <Button onClick={props.onClose}>{t('common.cancel')}</Button>
        <Button
          color={props.tone === 'plain' ? 'primary' : 'error'}
          variant="contained"
          onClick={() => {
            props.onClose();
            props.onConfirm();
          }}
        >
          {props.confirmLabel}
        </Button>
      </DialogActions>
    </Dialog>
  );
}
