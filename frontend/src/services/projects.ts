import { method } from './call';
import { asRecord, bool, isEmptyResult, list, num, text, timeMs } from './normalize';

const call = method('projectsvc', 'Service');

export interface Project {
  id: string;
  name: string;
  path: string;
  status: string;
  defaultModelFamily: string;
  ignorePatterns: string;
  snapshotRetention: number;
}

export function toProject(v: unknown): Project {
  const r = asRecord(v);
  return {
    id: text(r.id),
    name: text(r.name),
    path: text(r.path),
    status: text(r.status),
    defaultModelFamily: text(r.defaultModelFamily),
    ignorePatterns: text(r.ignorePatterns),
    snapshotRetention: num(r.snapshotRetention),
  };
}

export const listProjects = async () => list(await call('ListProjects'), toProject);

export async function getProject(id: string): Promise<Project> {
  const v = await call('GetProject', id);
  if (isEmptyResult(v)) throw new Error('workspace not found');
  return toProject(v);
}

export async function addProject(name: string, path: string): Promise<Project> {
  const v = await call('AddProject', name, path);
  if (isEmptyResult(v)) throw new Error('project creation returned empty result');
  return toProject(v);
}

export const updateProject = async (p: Project) =>
  void (await call('UpdateProject', p.id, p.name, p.status, p.defaultModelFamily, p.ignorePatterns, p.snapshotRetention));

export const removeProject = async (id: string) => void (await call('RemoveProject', id));

export interface AuthRule {
  id: string;
  toolName: string;
  mode: string;
}

export interface CommandRule {
  id: string;
  command: string;
  argPattern: string;
  enabled: boolean;
}

export interface SensitivePolicy {
  id: string;
  pattern: string;
  action: string;
}

export interface WorkspaceConfig {
  project: Project;
  authRules: AuthRule[];
  commandRules: CommandRule[];
  sensitiveRules: SensitivePolicy[];
}

const toAuthRule = (v: unknown): AuthRule => {
  const r = asRecord(v);
  return { id: text(r.id), toolName: text(r.toolName), mode: text(r.mode) };
};
const toCommandRule = (v: unknown): CommandRule => {
  const r = asRecord(v);
  return { id: text(r.id), command: text(r.command), argPattern: text(r.argPattern), enabled: bool(r.enabled) };
};
const toSensitivePolicy = (v: unknown): SensitivePolicy => {
  const r = asRecord(v);
  return { id: text(r.id), pattern: text(r.pattern), action: text(r.action) };
};

export async function getWorkspaceConfig(id: string): Promise<WorkspaceConfig> {
  const v = await call('GetWorkspaceConfig', id);
  if (isEmptyResult(v)) throw new Error('workspace not found');
  const r = asRecord(v);
  return {
    project: toProject(r.project),
    authRules: list(r.authRules, toAuthRule),
    commandRules: list(r.commandRules, toCommandRule),
    sensitiveRules: list(r.sensitiveRules, toSensitivePolicy),
  };
}

export const addAuthRule = async (projectId: string, tool: string, mode: string) =>
  toAuthRule(await call('AddAuthRule', projectId, tool, mode));
export const removeAuthRule = async (projectId: string, ruleId: string) =>
  void (await call('RemoveAuthRule', projectId, ruleId));
export const addCommandRule = async (projectId: string, command: string, argPattern: string) =>
  toCommandRule(await call('AddCommandRule', projectId, command, argPattern));
export const removeCommandRule = async (projectId: string, ruleId: string) =>
  void (await call('RemoveCommandRule', projectId, ruleId));
export const updateCommandRule = async (projectId: string, ruleId: string, enabled: boolean) =>
  void (await call('UpdateCommandRule', projectId, ruleId, enabled));
export const addSensitivePolicy = async (projectId: string, pattern: string, action: string) =>
  toSensitivePolicy(await call('AddSensitivePolicy', projectId, pattern, action));
export const removeSensitivePolicy = async (projectId: string, ruleId: string) =>
  void (await call('RemoveSensitivePolicy', projectId, ruleId));

export interface ToolExecution {
  id: string;
  toolName: string;
  targetPath: string;
  resultSuccess: boolean;
  durationMs: number;
  authzResult: string;
  truncated: boolean;
  createdAt: number;
}

export const listToolExecutions = async (projectId: string, limit: number) =>
  list(await call('ListToolExecutions', projectId, limit), (v): ToolExecution => {
    const r = asRecord(v);
    return {
      id: text(r.id),
      toolName: text(r.toolName),
      targetPath: text(r.targetPath),
      resultSuccess: bool(r.resultSuccess),
      durationMs: num(r.durationMs),
      authzResult: text(r.authzResult),
      truncated: bool(r.truncated),
      createdAt: timeMs(r.createdAt),
    };
  });

export interface TimelineEvent {
  id: string;
  type: string;
  title: string;
  description: string;
  timestamp: number;
  status: string;
}

export const listTimelineEvents = async (projectId: string, limit: number) =>
  list(await call('ListTimelineEvents', projectId, limit), (v): TimelineEvent => {
    const r = asRecord(v);
    return {
      id: text(r.id),
      type: text(r.type),
      title: text(r.title),
      description: text(r.description),
      timestamp: timeMs(r.timestamp),
      status: text(r.status),
    };
  });
