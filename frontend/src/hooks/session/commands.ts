// What the user tells the session: start or continue it, steer, stop, fork and configure it.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { useQueryClient } from '@tanstack/react-query';
import * as agent from '../../services/agent';
import { text } from '../../services/normalize';
import { keys } from '../queryClient';
import { holdReloads, reloadWhenQuiet } from '../reloadGate';
import type { Outcome, SessionCore } from './attach';
import { addSaid, closeTurn, runStarted, startFailed, steerSettled, steered, stopped } from './transcript';

export interface SendInput {
  text: string;
  attachments: string[];
  projectRoot: string;
  modelFamily: string;
  reasoningEffort: string;
  template?: { title: string; prompt: string } | null;
  // Sends a refused request again.
  retry?: boolean;
}

const CONTINUE_PROMPT =
  "Continue from the previous run's conclusions, unverified items, and next steps. Prioritize completing the user's original request and do not repeat checks that are already done.";

// Once the next frame is drawn (or a moment has passed, a hidden window draws none).
function afterPaint(fn: () => void) {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    fn();
  };
  const timer = setTimeout(once, 100);
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(once, 0));
}

export function useSessionCommands(core: SessionCore) {
  const queryClient = useQueryClient();
  const [sending, setSending] = useState(false);
  // Set before anything is awaited: a second click, key press or Enter in the same moment finds
  // it set, where the state of the render it came from would not show it yet.
  const busy = useRef(false);
  const steerCount = useRef(0);
  const { view, running, mode, updates, generation, client, pending, held, savedId, endedHere, hooks, adoptClient, setProjectRoot, replayHeld, heldWords, flushTexts } =
    core;

  // From the start until the run's first words (or its end) are drawn, the lists beside the view
  // wait with their reloads (reloadGate).
  const releaseReloads = useRef<(() => void) | null>(null);
  const waitingForWords = view.status === 'connecting' || view.status === 'requesting';
  useEffect(() => {
    const release = releaseReloads.current;
    if (waitingForWords || !release) return;
    releaseReloads.current = null;
    afterPaint(release);
  }, [waitingForWords]);
  useEffect(() => () => releaseReloads.current?.(), []);

  // Starts a new live session, or continues the saved or ended one.
  const send = useCallback(
    async (input: SendInput): Promise<Outcome> => {
      if (busy.current || running) return { ok: false };
      const typed = input.text.trim();
      const continuing = view.turnLimit && typed === '' && input.attachments.length === 0;
      let prompt = typed;
      // An applied template leads the first request after it, whatever the view continues.
      if (input.template) prompt = `${input.template.prompt}\n\n${typed}`.trim();
      else if (continuing) prompt = CONTINUE_PROMPT;
      const resumeFrom = mode === 'saved' || endedHere.current || view.turnLimit ? view.serverSessionId || savedId.current : undefined;
      const tr = hooks.current.t;
      const base =
        typed ||
        (continuing
          ? tr('diagnosis.continueShown')
          : input.attachments.length > 0
            ? tr('diagnosis.reviewAttachments')
            : tr('diagnosis.templateShown', { title: input.template?.title ?? '' }));
      const shown = input.attachments.length > 0 ? tr('diagnosis.withAttachments', { message: base, count: input.attachments.length }) : base;
      busy.current = true;
      setSending(true);
      const gen = generation.current;
      releaseReloads.current?.();
      releaseReloads.current = holdReloads();
      updates.now((s) => runStarted(s, shown, input.modelFamily, Date.now(), !!resumeFrom, input.retry));
      pending.current = true;
      try {
        const handle = await agent.startLiveSession({
          projectRoot: input.projectRoot,
          prompt,
          modelFamily: input.modelFamily,
          reasoningEffort: input.reasoningEffort,
          title: view.titleLocked ? view.title : '',
          attachments: input.attachments,
          resumeFrom,
        });
        if (gen !== generation.current) return { ok: true };
        const adopt = () => {
          adoptClient(handle.clientSessionId);
          setProjectRoot(input.projectRoot);
          pending.current = false;
          endedHere.current = false;
          updates.now((s) => ({
            ...s,
            serverSessionId: handle.serverSessionId || s.serverSessionId,
            title: handle.titleLocked && handle.title ? handle.title : s.title,
          }));
          replayHeld();
        };
        // First words that came before the answer are drawn with it in one commit, and what
        // the caller does with the answer (the input emptied) waits until they are on screen:
        // drawn before them, it held their frame back.
        const words = heldWords(handle.clientSessionId);
        if (words) flushSync(adopt);
        else adopt();
        reloadWhenQuiet('liveSessions', () => void queryClient.invalidateQueries({ queryKey: keys.liveSessions }));
        if (words) await new Promise<void>((painted) => afterPaint(painted));
        return { ok: true };
      } catch (error) {
        releaseReloads.current?.();
        releaseReloads.current = null;
        pending.current = false;
        held.current = [];
        updates.now((s) =>
          startFailed(s, '', text(error instanceof Error ? error.message : error), resumeFrom ? 'DIAGNOSIS_RESUME_FAILED' : 'DIAGNOSIS_START_FAILED'),
        );
        return { ok: false, error };
      } finally {
        busy.current = false;
        setSending(false);
      }
    },
    [
      running,
      view.turnLimit,
      view.serverSessionId,
      view.title,
      view.titleLocked,
      mode,
      updates,
      generation,
      pending,
      held,
      savedId,
      endedHere,
      hooks,
      adoptClient,
      setProjectRoot,
      replayHeld,
      heldWords,
      queryClient,
    ],
  );

  // The instruction is shown before it is sent: the answer to it may stream in before the call
  // returns, and belongs below it.
  const steer = useCallback(
    async (message: string, position: 'front' | 'back', attachments: string[]): Promise<Outcome> => {
      const mark = `steer-${++steerCount.current}`;
      updates.now((s) => steered(s, message, position, mark));
      try {
        await agent.sendLiveMessage(client.current, message, position, attachments);
        updates.now((s) => steerSettled(s, mark, true));
        return { ok: true };
      } catch (error) {
        updates.now((s) => steerSettled(s, mark, false));
        return { ok: false, error };
      }
    },
    [client, updates],
  );

  const stop = useCallback(async (): Promise<Outcome> => {
    try {
      await agent.cancelLiveSession(client.current, 'user_cancelled');
    } catch (error) {
      return { ok: false, error };
    }
    flushTexts();
    updates.now((s) => stopped(s));
    return { ok: true };
  }, [client, updates, flushTexts]);

  const fork = useCallback(
    async (prompt: string, inherit: 'full' | 'compressed'): Promise<Outcome> => {
      try {
        await agent.forkSession(view.serverSessionId, prompt, inherit);
        updates.now((s) => addSaid(s, 'diagnosis.newDirection', { prompt }));
        return { ok: true };
      } catch (error) {
        return { ok: false, error };
      }
    },
    [view.serverSessionId, updates],
  );

  const configure = useCallback(
    async (modelFamily: string, reasoningEffort: string): Promise<Outcome> => {
      updates.now((s) => ({ ...s, info: { ...s.info, modelFamily, reasoningEffort, modelName: modelFamily !== s.info.modelFamily ? '' : s.info.modelName } }));
      if (!running || !client.current) return { ok: true };
      try {
        await agent.updateSessionConfig(client.current, modelFamily, reasoningEffort);
        return { ok: true };
      } catch (error) {
        return { ok: false, error };
      }
    },
    [running, client, updates],
  );

  // The service no longer runs the session: the next request continues it.
  const markEnded = useCallback(() => {
    endedHere.current = true;
    updates.now((s) => ({ ...closeTurn(s), status: 'completed' }));
  }, [endedHere, updates]);

  return useMemo(() => ({ sending, send, steer, stop, fork, configure, markEnded }), [sending, send, steer, stop, fork, configure, markEnded]);
}
