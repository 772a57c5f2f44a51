// What the service answers in the follow-up tests, in browser mode and in the window alike.

export const ENDED = [{ send: { end: { reason: 'REASON_NORMAL' } } }, { end: 'ok' }];

// A run that answers with these words and ends.
export const answer = (words) => [{ wait: 'skill_load' }, { send: { text: { content: words } } }, ...ENDED];

// The second request's answer: at once, or its first part, then (held until the test lets it go
// on) its last part.
export const secondAnswer = (streaming) =>
  streaming
    ? [
        { wait: 'skill_load' },
        { send: { text: { content: 'Second answer, first part.' } } },
        { hold: true },
        { send: { text: { content: 'Second answer, last part.' } } },
        ...ENDED,
      ]
    : answer('Second answer.');
