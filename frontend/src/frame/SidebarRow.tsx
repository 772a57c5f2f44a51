import { memo, type DragEvent } from 'react';
import { Box, IconButton, ListItem, ListItemButton, Typography } from '@mui/material';
import StopRounded from '@mui/icons-material/StopRounded';
import DeleteOutlineRounded from '@mui/icons-material/DeleteOutlineRounded';
import { useI18n } from './appearance';
import { Tip } from './Tip';
import { initials, rowSubtitle, type SidebarRow as Row } from './sidebarModel';

export interface SidebarRowProps {
  row: Row;
  title: string;
  // The name of the row's project, when it is registered here.
  project: string;
  selected: boolean;
  collapsed: boolean;
  onOpen(row: Row): void;
  // Stop for a running session, delete for the others.
  onAction(row: Row): void;
  onTemplateDrop(row: Row, e: DragEvent): void;
}

// The row action shows on hover and whenever the keyboard is in the row, so it can be reached
// with Tab as well as with the mouse; on touch screens it always shows.
const actionReveal = {
  '& .row-action': { opacity: 0 },
  '&:hover .row-action, &:focus-within .row-action': { opacity: 1 },
  '@media (hover: none)': { '& .row-action': { opacity: 1 } },
} as const;

// A long history draws many rows: a row is drawn again only when what it shows changes, not on
// every change of route.
export const SidebarRow = memo(function SidebarRow({
  row,
  title,
  project,
  selected,
  collapsed,
  onOpen,
  onAction,
  onTemplateDrop,
}: SidebarRowProps) {
  const { t } = useI18n();
  const drop = { onDragOver: (e: DragEvent) => e.preventDefault(), onDrop: (e: DragEvent) => onTemplateDrop(row, e) };
  if (collapsed) {
    return (
      <ListItem disablePadding>
        <Tip title={title}>
          <ListItemButton selected={selected} onClick={() => onOpen(row)} aria-label={title} {...drop} sx={{ justifyContent: 'center', px: 0.5 }}>
            <Box
              aria-hidden
              sx={{
                width: 34,
                height: 34,
                borderRadius: '50%',
                display: 'grid',
                placeItems: 'center',
                fontSize: 11,
                bgcolor: (th) => th.fenwyr.bg.elevated,
              }}
            >
              {initials(title)}
            </Box>
          </ListItemButton>
        </Tip>
      </ListItem>
    );
  }
  const actionLabel = row.running ? t('sidebar.stopNamed', { title }) : t('sidebar.deleteNamed', { title });
  return (
    <ListItem
      disablePadding
      sx={actionReveal}
      secondaryAction={
        <IconButton className="row-action" size="small" edge="end" aria-label={actionLabel} onClick={() => onAction(row)}>
          {row.running ? <StopRounded fontSize="small" /> : <DeleteOutlineRounded fontSize="small" />}
        </IconButton>
      }
    >
      <ListItemButton selected={selected} onClick={() => onOpen(row)} {...drop} sx={{ alignItems: 'flex-start' }}>
        <Box sx={{ flex: 1, minWidth: 0 }}>
          <Typography noWrap>{title}</Typography>
          <Typography noWrap variant="body2" color="text.secondary">
            {rowSubtitle(row, t('sidebar.running'), (kind, value) => {
              // A family or a status the dictionary names, in the user's language; any other as it stands.
              const key = kind === 'family' ? `diagnosis.families.${value}` : `status.${value}`;
              const said = t(key);
              return said === key ? value : said;
            }, project)}
          </Typography>
        </Box>
      </ListItemButton>
    </ListItem>
  );
});
