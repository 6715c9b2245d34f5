// Localisation runtime: locales, catalogues, the provider and `t`.
export * from "./locales";
export * from "./keyed-texts";
export * from "./pseudo";
export * from "./catalog";
export * from "./provider";
