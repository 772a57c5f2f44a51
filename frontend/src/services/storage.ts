import { method } from './call';
import { asRecord, bool, list, num, text } from './normalize';

const call = method('storagesvc', 'Service');

export interface StorageStats {
  path: string;
  isCustom: boolean;
  defaultPath: string;
  sizeBytes: number;
}

export interface TableInfo {
  name: string;
  labelKey: string;
  clearable: boolean;
  rowCount: number;
  sizeBytes: number;
  estimated: boolean;
}

export interface TableStats {
  totalBytes: number;
  tables: TableInfo[];
}

export async function getStats(): Promise<StorageStats> {
  const r = asRecord(await call('GetStats'));
  return { path: text(r.path), isCustom: bool(r.isCustom), defaultPath: text(r.defaultPath), sizeBytes: num(r.sizeBytes) };
}

export async function getTableStats(): Promise<TableStats> {
  const r = asRecord(await call('GetTableStats'));
  return {
    totalBytes: num(r.totalBytes),
    tables: list(r.tables, (v) => {
      const t = asRecord(v);
      return {
        name: text(t.name),
        labelKey: text(t.labelKey),
        clearable: bool(t.clearable),
        rowCount: num(t.rowCount),
        sizeBytes: num(t.sizeBytes),
        estimated: bool(t.estimated),
      };
    }),
  };
}

export const setCustomPath = async (path: string) => void (await call('SetCustomPath', path));
export const resetPath = async () => void (await call('ResetPath'));
export const clearTable = async (name: string) => void (await call('ClearTable', name));
