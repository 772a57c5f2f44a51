export type EventHandler = (data: unknown) => void;

export interface Backend {
  callById(id: number, args: unknown[]): Promise<unknown>;
  callByName(name: string, args: unknown[]): Promise<unknown>;
  emit(name: string, data: unknown): void;
  window(op: string, args: unknown[]): void;
  // Called when the first listener of an event name appears.
  subscribe(name: string): void;
  // The page runtime's services: file dialogs, the clipboard, the system browser.
  runtime(op: RuntimeOp, args: RuntimeArgs): Promise<unknown>;
}

export type RuntimeOp =
  | 'openFile'
  | 'openFiles'
  | 'openDirectory'
  | 'saveFile'
  | 'clipboardGetText'
  | 'clipboardSetText'
  | 'openURL';

export interface FileFilter {
  displayName: string;
  // Patterns joined by ";": "*.db;*.sqlite".
  pattern: string;
}

export interface DialogOptions {
  title?: string;
  defaultDirectory?: string;
  defaultFilename?: string;
  filters?: FileFilter[];
  canCreateDirectories?: boolean;
  showHiddenFiles?: boolean;
}

export type RuntimeArgs = DialogOptions & { text?: string; url?: string };

export type DialogKind = 'openFile' | 'openFiles' | 'openDirectory' | 'saveFile';
