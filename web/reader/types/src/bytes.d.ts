export function joinChunks(chunks: any, total: any): any;
