// What the composer does with what the user writes: the request (one at a time, checked and
// started or continued), the instruction to a running session, the stop, the "/" commands, pasted
// and picked attachments.
import { useCallback, useMemo, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { useI18n } from '../../frame/appearance';
import { useAuth } from '../../frame/auth';
import { useLiveSessionActions } from '../../frame/liveSessions';
import { useErrorNotice, useNotices } from '../../frame/notices';
import { useRouter } from '../../frame/router';
import { OpenMultipleFilesDialog } from '../../runtime';
import { freshConnection, pasteAttachment, useCommandMenu, type useDiagnosisSession } from '../../hooks/diagnosis';
import { keys } from '../../hooks/queryClient';
import { publishCheck, unreachableReason } from '../../hooks/connection';
import { matchingCommands, type SlashCommand } from '../../hooks/session/stream';

const NO_MATCHES: SlashCommand[] = [];

export interface ComposerDeps {
  session: ReturnType<typeof useDiagnosisSession>;
  projectRoot: string;
  modelFamily: string;
  reasoningEffort: string;
  template: { title: string; prompt: string } | null;
  clearTemplate(): void;
  onFork(): void;
  onSnapshots(): void;
}

export function useComposer(deps: ComposerDeps) {
  const { t } = useI18n();
  const { navigate } = useRouter();
  const { identity } = useAuth();
  const { notify } = useNotices();
  const reportError = useErrorNotice();
  const queryClient = useQueryClient();
  const { markEnded } = useLiveSessionActions();
  const { session, projectRoot, template } = deps;
  const { view, running, mode } = session;

  const [input, setInput] = useState('');
  const [attachments, setAttachments] = useState<string[]>([]);
  const [position, setPosition] = useState<'front' | 'back'>('back');
  const [last, setLast] = useState<{ text: string; attachments: string[] } | null>(null);
  const commands = useCommandMenu(projectRoot);
  // No match is always the same list, so the composer keeps its props while the input changes.
  const matches = useMemo(() => {
    const found = matchingCommands(commands, input.trim());
    return found.length > 0 ? found : NO_MATCHES;
  }, [commands, input]);

  const systemSay = (key: string, p?: Record<string, string | number>) => session.addSystem(t(key, p));
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const focusComposer = () => inputRef.current?.focus();

  // One send at a time: the mark is set before the first await, so a double click, a second
  // Enter or a held Space finds it, and the button stays disabled until the start returned.
  const sendingNow = useRef(false);
  const [starting, setStarting] = useState(false);
  // The service is being asked whether it answers, before the request goes out.
  const [reaching, setReaching] = useState(false);
  const send = async (text = input, files = attachments, retry = false) => {
    if (sendingNow.current || running) return;
    sendingNow.current = true;
    setStarting(true);
    try {
      await sendChecked(text, files, retry);
    } finally {
      sendingNow.current = false;
      setStarting(false);
    }
  };

  const sendChecked = async (text: string, files: string[], retry: boolean) => {
    if (mode === 'attach' && session.attach !== 'attached') return;
    if (!projectRoot) return notify('warning', t('diagnosis.needProject'));
    if (!text.trim() && files.length === 0 && !view.turnLimit && !template) return notify('warning', t('diagnosis.needPrompt'));
    if (!identity) {
      systemSay('diagnosis.needLogin');
      return navigate('auth-required');
    }
    setReaching(true);
    const reach = await freshConnection().finally(() => setReaching(false));
    if (reach.outcome === 'signed_out') {
      systemSay('diagnosis.needLogin');
      return navigate('auth-required');
    }
    if (reach.outcome === 'disconnected') {
      notify('error', t('diagnosis.gaveUp', { reason: t(unreachableReason(reach.error)) }));
      // The window shows the page that says so (and this view again once the service answers).
      return publishCheck(queryClient, reach);
    }
    setLast({ text, attachments: files });
    const out = await session.send({ text, attachments: files, projectRoot, modelFamily: deps.modelFamily, reasoningEffort: deps.reasoningEffort, template, retry });
    if (out.ok) {
      setInput('');
      setAttachments((a) => (a.length === 0 ? a : []));
      deps.clearTemplate();
    }
    // A refused start is on the start-failed card, with Retry.
  };

  const steeringNow = useRef(false);
  const steer = async () => {
    const text = input.trim();
    if (!text || steeringNow.current) return;
    steeringNow.current = true;
    const files = attachments;
    setInput('');
    setAttachments([]);
    try {
      const out = await session.steer(text, position, files);
      if (out.ok) return;
      if (out.error && /no active (live )?session|not running/i.test(String((out.error as Error).message ?? out.error))) {
        session.markEnded();
        await send(text, files);
        return;
      }
      // Not taken: what the user wrote is back in the input.
      setInput((now) => now || text);
      setAttachments((now) => (now.length > 0 ? now : files));
      if (out.error) reportError(out.error);
    } finally {
      steeringNow.current = false;
    }
  };

  const stop = async () => {
    const out = await session.stop();
    if (out.error) return reportError(out.error);
    // The list learns it now: its next answer may have been made before the stop reached it.
    markEnded(session.target.clientSessionId, 'canceled');
    void queryClient.invalidateQueries({ queryKey: keys.liveSessions });
    void queryClient.invalidateQueries({ queryKey: keys.history });
    focusComposer();
  };

  const runCommand = async (c: SlashCommand) => {
    setInput('');
    if (c.name === '/fork') return deps.onFork();
    if (c.name === '/rollback' || c.name === '/snapshot') return deps.onSnapshots();
    setInput(c.prompt);
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Enter' || e.shiftKey || e.nativeEvent.isComposing) return;
    e.preventDefault();
    if (matches.length > 0) return void runCommand(matches[0]);
    void (running ? steer() : send());
  };

  const onPaste = async (e: ClipboardEvent) => {
    const files = [...e.clipboardData.files];
    if (files.length === 0) return;
    e.preventDefault();
    if (!projectRoot) return notify('warning', t('diagnosis.needProject'));
    for (const f of files) {
      if (f.size === 0) continue;
      const r = await pasteAttachment(f);
      if (r.path) setAttachments((a) => (a.includes(r.path!) ? a : [...a, r.path!]));
      else if (r.tooLarge) notify('error', t('diagnosis.pasteTooLarge', { limit: '10 MB' }));
      else if (r.error) reportError(r.error);
    }
  };

  // The input keeps its props while the transcript streams (see Composer).
  const keyHandlers = useRef({ onKey, onPaste });
  keyHandlers.current = { onKey, onPaste };
  const onInputKey = useCallback((e: KeyboardEvent) => keyHandlers.current.onKey(e), []);
  const onInputPaste = useCallback((e: ClipboardEvent) => void keyHandlers.current.onPaste(e), []);

  const pickFiles = async () => {
    try {
      const picked = await OpenMultipleFilesDialog({ title: t('diagnosis.attach') });
      setAttachments((a) => [...a, ...picked.filter((p) => !a.includes(p))]);
    } catch (err) {
      reportError(err);
    }
  };

  return {
    input,
    setInput,
    attachments,
    detach: (path: string) => setAttachments((x) => x.filter((y) => y !== path)),
    position,
    setPosition,
    matches,
    starting,
    reaching,
    last,
    send,
    steer,
    stop,
    runCommand,
    onInputKey,
    onInputPaste,
    pickFiles,
    inputRef,
    focusComposer,
  };
}
