import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { AppearanceProvider } from '../frame/appearance';
import { SystrayPage } from './SystrayPage';
import '../global.css';

createRoot(document.getElementById('systray-root')!).render(
  <StrictMode>
    <AppearanceProvider>
      <SystrayPage />
    </AppearanceProvider>
  </StrictMode>,
);
