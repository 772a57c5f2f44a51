import { useEffect, useState } from 'react';
import { Alert, AlertTitle, Stack } from '@mui/material';
import { dismissAnnouncement, visibleAnnouncements, type Announcement } from '../services/account';

// Closing a bar dismisses its announcement for good.
export function AnnouncementBars() {
  const [items, setItems] = useState<Announcement[]>([]);

  useEffect(() => {
    let live = true;
    void visibleAnnouncements().then((list) => live && setItems(list));
    return () => {
      live = false;
    };
  }, []);

  const close = (id: string) => {
    setItems((list) => list.filter((a) => a.id !== id));
    void dismissAnnouncement(id).catch(() => {});
  };

  if (items.length === 0) return null;
  return (
    <Stack spacing={1} data-testid="announcements">
      {items.map((a) => (
        <Alert key={a.id} severity={a.severity} onClose={() => close(a.id)} data-testid={`announcement-${a.id}`}>
          <AlertTitle>{a.title}</AlertTitle>
          {a.content}
        </Alert>
      ))}
    </Stack>
  );
}
