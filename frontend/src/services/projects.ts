import { method } from './call';
import { asRecord, isEmptyResult, list, num, text } from './normalize';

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
