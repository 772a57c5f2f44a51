import { useCallback } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import * as kb from '../services/knowledge';
import { keys } from './queryClient';

export const KNOWLEDGE_PAGE_SIZE = 20;

export const useKnowledgeCollections = () => useQuery({ queryKey: keys.knowledgeCollections, queryFn: kb.listCollections });

// One page of entries: a search when there is a query, else the listing.
export const useKnowledgeEntries = (query: string, collectionId: string, page: number) =>
  useQuery({
    queryKey: keys.knowledgeEntries(query, collectionId, page),
    queryFn: () =>
      query
        ? kb.searchEntries(query, collectionId, page, KNOWLEDGE_PAGE_SIZE)
        : kb.listEntries(collectionId, page, KNOWLEDGE_PAGE_SIZE),
  });

export const useKnowledgeCopies = () => useQuery({ queryKey: keys.knowledgeCopies, queryFn: kb.listPersonalEntries });

export function useKnowledgeChanged(): () => Promise<void> {
  const queryClient = useQueryClient();
  return useCallback(() => queryClient.invalidateQueries({ queryKey: keys.knowledge }), [queryClient]);
}
