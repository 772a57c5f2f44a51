import { Alert, AlertTitle, Stack } from '@mui/material';
import { useAnnouncements } from '../hooks/announcements';

// Closing a bar dismisses its announcement for good.
export function AnnouncementBars() {
  const { items, dismiss } = useAnnouncements();
  if (items.length === 0) return null;
  return (
    <Stack spacing={1} data-testid="announcements">
      {items.map((a) => (
        <Alert key={a.id} severity={a.severity} onClose={() => dismiss(a.id)} data-testid={`announcement-${a.id}`}>
          <AlertTitle>{a.title}</AlertTitle>
          {a.content}
        </Alert>
      ))}
    </Stack>
  );
}
