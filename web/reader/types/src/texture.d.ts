export function unpackTexture(bytes: any): {
    id: number;
    unknown: number;
    width: number;
    height: number;
    format: number;
    length: number;
    data: any;
    defaultPaletteId: number;
};
export function unpackSurfaceTexture(bytes: any): {
    id: number;
    textures: number[];
};
export function checkDecodable(t: any, id: any): void;
/**
 * The base image of a decoded texture record (mipmaps after it are ignored),
 * or throws its refusal, naming the texture by `id`.
 */
export function decodeTexture(t: any, id?: any): {
    width: any;
    height: any;
    rgba: Uint8ClampedArray<ArrayBuffer>;
};
export function formatName(code: any): string;
export class DecodeFailure extends Error {
    constructor(message: any, context?: any[], position?: any);
    context: any[];
    position: any;
    get description(): string;
}
