import { useEffect, useRef, type ReactNode } from 'react';
import { IconButton, List, ListItem, ListItemText, Stack, Typography } from '@mui/material';
import DeleteOutlineRounded from '@mui/icons-material/DeleteOutlineRounded';

export function RuleList<T extends { id: string }>(props: {
  items: T[];
  empty: string;
  label(item: T): ReactNode;
  extra?(item: T): ReactNode;
  removeLabel(item: T): string;
  onRemove(item: T): void;
}) {
  const { items } = props;
  const buttons = useRef(new Map<string, HTMLButtonElement>());
  const emptyText = useRef<HTMLElement>(null);
  const removing = useRef<{ id: string; index: number } | null>(null);

  // The button that removed a rule goes with it: the focus moves to the rule that took its place
  // (else the one before), or to the text that the list is empty, instead of the page's body.
  useEffect(() => {
    const gone = removing.current;
    if (!gone || items.some((i) => i.id === gone.id)) return;
    removing.current = null;
    const next = items[Math.min(gone.index, items.length - 1)];
    (next ? buttons.current.get(next.id) : emptyText.current)?.focus();
  }, [items]);

  if (items.length === 0) {
    return (
      <Typography ref={emptyText} tabIndex={-1} color="text.secondary">
        {props.empty}
      </Typography>
    );
  }
  return (
    <List dense disablePadding>
      {items.map((item, index) => (
        <ListItem
          key={item.id}
          disableGutters
          secondaryAction={
            <Stack direction="row" sx={{ alignItems: 'center' }}>
              {props.extra?.(item)}
              <IconButton
                edge="end"
                aria-label={props.removeLabel(item)}
                ref={(el) => {
                  if (el) buttons.current.set(item.id, el);
                  else buttons.current.delete(item.id);
                }}
                onClick={() => {
                  removing.current = { id: item.id, index };
                  props.onRemove(item);
                }}
              >
                <DeleteOutlineRounded fontSize="small" />
              </IconButton>
            </Stack>
          }
        >
          <ListItemText primary={props.label(item)} />
        </ListItem>
      ))}
    </List>
  );
}
