export function utf8Error(bytes: any): string;
export function labelFromBytes(bytes: any): string;
export function namespaceBytes(label: any): Uint8Array<ArrayBuffer>;
export function compareNamespaces(a: any, b: any): number;
export const NAMESPACE_SIZE: 32;
