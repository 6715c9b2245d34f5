// The round avatar: the picture, else the initials, else a user icon.
import { User } from "lucide-react";
import { initials } from "./logic";

const SIZES: Record<number, string> = { 8: "size-8", 10: "size-10", 12: "size-12" };

export function Avatar({ src, name, email, size = 8 }: { src: string | null; name: string; email: string; size?: number }) {
  const letters = initials(name, email);
  const cls = `inline-flex ${SIZES[size] ?? "size-8"} items-center justify-center overflow-hidden rounded-full bg-muted text-xs font-medium`;
  if (src) return <img src={src} alt="" className={cls} />;
  return <span className={cls}>{letters || <User className="size-4" aria-hidden="true" />}</span>;
}
