import { method } from './call';
import { asRecord, bool, num, text } from './normalize';

const call = method('updatersvc', 'Service');

export const STATUS_EVENT = 'client:update:status';

export interface UpdateStatus {
  currentVersion: string;
  targetVersion: string;
  stagedVersion: string;
  state: string;
  lastCheckedAt: string;
  lastError: string;
  ready: boolean;
  canAutoApply: boolean;
  autoApplyBlockedReason: string;
  policyMessage: string;
  releaseNotes: string;
  progressStage: string;
  progressPercent: number;
  progressCurrent: number;
  progressTotal: number;
  reusedBytes: number;
  downloadedBytes: number;
  networkTotalBytes: number;
  payloadWrittenBytes: number;
  payloadTotalBytes: number;
  resumable: boolean;
}

export interface UpdateSettings {
  autoDownload: boolean;
  autoRestartWhenIdle: boolean;
  skippedVersion: string;
}

export function toStatus(v: unknown): UpdateStatus {
  const r = asRecord(v);
  return {
    currentVersion: text(r.currentVersion),
    targetVersion: text(r.targetVersion),
    stagedVersion: text(r.stagedVersion),
    state: text(r.state),
    lastCheckedAt: text(r.lastCheckedAt),
    lastError: text(r.lastError),
    ready: bool(r.ready),
    canAutoApply: bool(r.canAutoApply),
    autoApplyBlockedReason: text(r.autoApplyBlockedReason),
    policyMessage: text(r.policyMessage),
    releaseNotes: text(r.releaseNotes),
    progressStage: text(r.progressStage),
    progressPercent: num(r.progressPercent),
    progressCurrent: num(r.progressCurrent),
    progressTotal: num(r.progressTotal),
    reusedBytes: num(r.reusedBytes),
    downloadedBytes: num(r.downloadedBytes),
    networkTotalBytes: num(r.networkTotalBytes),
    payloadWrittenBytes: num(r.payloadWrittenBytes),
    payloadTotalBytes: num(r.payloadTotalBytes),
    resumable: bool(r.resumable),
  };
}

function toSettings(v: unknown): UpdateSettings {
  const r = asRecord(v);
  return { autoDownload: bool(r.autoDownload), autoRestartWhenIdle: bool(r.autoRestartWhenIdle), skippedVersion: text(r.skippedVersion) };
}

export const notifyUserActivity = async () => void (await call('NotifyUserActivity'));
export const getStatus = async () => toStatus(await call('GetStatus'));
export const getSettings = async () => toSettings(await call('GetSettings'));
export const setSettings = async (s: UpdateSettings) => toSettings(await call('SetSettings', s));
export const checkNow = async () => toStatus(await call('CheckNow'));
export const downloadNow = async () => toStatus(await call('DownloadNow'));
export const restartNow = async () => toStatus(await call('RestartNow'));
export const cancelDownload = async () => toStatus(await call('CancelDownload'));

export async function getUpdateVersion(): Promise<string> {
  return (await getStatus()).currentVersion;
}
