// The stand-in for editors and a bare `npm run typecheck`: no table, so every service is loose.
// The build checks against the types generated from the C++ table instead.
declare module 'virtual:fenwyr-bindings' {
  export const methodIds: Map<string, number>;
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type
  export interface BoundMethods {}
}
