import { asRecord, type Rec } from './normalize';

// Most events carry their record as one JSON text; some carry the object itself.
export function eventRecord(data: unknown): Rec {
  if (typeof data === 'string') {
    try {
      return asRecord(JSON.parse(data));
    } catch {
      return {};
    }
  }
  return asRecord(data);
}
