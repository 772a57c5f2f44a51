import { useCallback, useMemo } from 'react';
import { keepPreviousData, useInfiniteQuery, useQuery, useQueryClient } from '@tanstack/react-query';
import * as history from '../services/history';
import { appendPage, hasMore } from './paging';
import { keys } from './queryClient';

const fetchPage = (query: string, page: number, size: number, projectRoot: string) =>
  query ? history.searchSessions(query, page, size, projectRoot) : history.listSessions(page, size, projectRoot);

// Pages of saved sessions appended one after another (the sidebar). A reload asks again for as
// many pages as are shown; an answer to a superseded load is dropped.
export function useHistoryFeed(query: string, pageSize: number, projectRoot = '') {
  const feed = useInfiniteQuery({
    queryKey: keys.historyPages(query, pageSize, projectRoot),
    queryFn: ({ pageParam }) => fetchPage(query, pageParam, pageSize, projectRoot),
    initialPageParam: 1,
    getNextPageParam: (last, all) => {
      const shown = all.reduce<history.HistorySession[]>((rows, p) => appendPage(rows, p.items), []);
      return hasMore(last.items.length, shown.length, last.totalItems, pageSize) ? all.length + 1 : undefined;
    },
  });
  // The same rows while the pages stay the same, so that the rows drawn from them are kept.
  const pages = feed.data?.pages;
  const rows = useMemo(
    () => (pages ?? []).reduce<history.HistorySession[]>((acc, p) => appendPage(acc, p.items), []),
    [pages],
  );
  return {
    rows,
    more: feed.hasNextPage,
    failed: feed.isError,
    loadEarlier: () => void feed.fetchNextPage(),
    reload: () => void feed.refetch(),
  };
}

// One page of saved sessions (history, a project's sessions); the last page stays shown while
// the next one loads.
export function useHistoryPage(query: string, page: number, pageSize: number, projectRoot = '') {
  return useQuery({
    queryKey: keys.historyPage(query, page, pageSize, projectRoot),
    queryFn: () => fetchPage(query, page, pageSize, projectRoot),
    placeholderData: keepPreviousData,
  });
}

// Asks ahead for a page of saved sessions that a view about to open shows first.
export function usePrefetchHistoryPage(query: string, page: number, pageSize: number, projectRoot = '') {
  const queryClient = useQueryClient();
  return useCallback(
    () =>
      void queryClient.prefetchQuery({
        queryKey: keys.historyPage(query, page, pageSize, projectRoot),
        queryFn: () => fetchPage(query, page, pageSize, projectRoot),
      }),
    [queryClient, query, page, pageSize, projectRoot],
  );
}

// After a change to the saved sessions every list of them loads again.
export function useHistoryChanged(): () => Promise<void> {
  const queryClient = useQueryClient();
  return useCallback(() => queryClient.invalidateQueries({ queryKey: keys.history }), [queryClient]);
}

export const useSessionDetail = (id: string) =>
  useQuery({ queryKey: keys.sessionDetail(id), queryFn: () => history.getSessionDetail(id), enabled: id !== '' });

// Saved messages matching a query; nothing is asked for while the query is empty.
export const useMessageSearch = (input: history.MessageSearchInput) =>
  useQuery({
    queryKey: keys.messageSearch(input),
    queryFn: () => history.searchMessages(input),
    enabled: input.query !== '',
  });
