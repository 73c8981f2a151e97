export function isDeltaRecord(flags: any, label: any, fileId: any): boolean;
export const PATCH_FILE_ID: 1346458691;
export const PATCH_TYPE_ID: 4294967043;
export const PATCH_DELTA_KIND: "patch-delta";
