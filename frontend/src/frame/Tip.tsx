import { Tooltip } from '@mui/material';
import type { ReactElement, ReactNode } from 'react';
import { usePreferences } from './preferences';

// Tooltips follow the showTooltip preference.
export function Tip({ title, children }: { title: ReactNode; children: ReactElement }) {
  const { prefs } = usePreferences();
  if (!prefs.showTooltip) return children;
  return <Tooltip title={title}>{children}</Tooltip>;
}
