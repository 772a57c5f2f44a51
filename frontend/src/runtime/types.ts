export type EventHandler = (data: unknown) => void;

export interface Backend {
  callById(id: number, args: unknown[]): Promise<unknown>;
  callByName(name: string, args: unknown[]): Promise<unknown>;
  emit(name: string, data: unknown): void;
  window(op: string, args: unknown[]): void;
  // Called when the first listener of an event name appears.
  subscribe(name: string): void;
}
