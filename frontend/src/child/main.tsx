import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { AppearanceProvider } from '../frame/appearance';
import { ChildPage } from './ChildPage';
import '../global.css';

createRoot(document.getElementById('child-root')!).render(
  <StrictMode>
    <AppearanceProvider>
      <ChildPage />
    </AppearanceProvider>
  </StrictMode>,
);
