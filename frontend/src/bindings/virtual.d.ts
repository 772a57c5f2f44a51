declare module 'virtual:fenwyr-bindings' {
  export const methodIds: Map<string, number>;
}
