// Class-name helper of the shared controls: joins class inputs, then lets a later utility class
// replace an earlier one that sets the same property under the same conditions.
import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

export type { ClassValue };

export function mergeClassNames(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}
