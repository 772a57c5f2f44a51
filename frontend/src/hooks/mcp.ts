import { useCallback, useEffect, useState } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import * as mcp from '../services/mcp';
import { eventRecord } from '../services/events';
import { on } from '../runtime';
import { keys } from './queryClient';

export const useMcpServers = () => useQuery({ queryKey: keys.mcpServers, queryFn: mcp.listServers });

export function useMcpServersChanged(): () => Promise<void> {
  const queryClient = useQueryClient();
  return useCallback(() => queryClient.invalidateQueries({ queryKey: keys.mcpServers }), [queryClient]);
}

// The live state of each listed server, by id: the service's list once, then each server's own
// events, which replace its entry (a server without one is disconnected). An event that comes
// before the list answers is newer than the list.
export function useMcpStatuses(ids: string[]): Record<string, mcp.McpStatus> {
  const [statuses, setStatuses] = useState<Record<string, mcp.McpStatus>>({});
  const idsKey = JSON.stringify(ids);
  useEffect(() => {
    const wanted: string[] = JSON.parse(idsKey);
    let alive = true;
    const fresh = new Set<string>();
    const offs = wanted.map((id) =>
      on(mcp.STATUS_EVENT_PREFIX + id, (data) => {
        fresh.add(id);
        setStatuses((s) => ({ ...s, [id]: mcp.toStatus(eventRecord(data)) }));
      }),
    );
    mcp
      .listStatus()
      .then((list) => {
        if (!alive) return;
        const listed = new Map(list.map((st) => [st.serverId, st]));
        setStatuses((s) => {
          const next: Record<string, mcp.McpStatus> = {};
          for (const id of wanted) {
            const st = fresh.has(id) ? s[id] : listed.get(id);
            if (st) next[id] = st;
          }
          return next;
        });
      })
      // Without the list the events still tell every change from now on.
      .catch(() => undefined);
    return () => {
      alive = false;
      offs.forEach((off) => off());
    };
  }, [idsKey]);
  return statuses;
}
