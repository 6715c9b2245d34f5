// Card surfaces shared by the pages; the caller's classes come last so they can override.
import type { ComponentProps } from "react";
import { mergeClassNames } from "@/lib/utils";

type DivProps = ComponentProps<"div">;

export function Card({ className, ...props }: DivProps) {
  return (
    <div
      data-slot="card"
      className={mergeClassNames("flex flex-col gap-6 rounded-xl border bg-card py-6 text-card-foreground shadow-sm", className)}
      {...props}
    />
  );
}

export function CardHeader({ className, ...props }: DivProps) {
  return (
    <div
      data-slot="card-header"
      className={mergeClassNames(
        "@container/card-header grid auto-rows-min grid-rows-[auto_auto] items-start gap-2 px-6 has-data-[slot=card-action]:grid-cols-[1fr_auto] [.border-b]:pb-6",
        className,
      )}
      {...props}
    />
  );
}

export function CardTitle({ className, ...props }: DivProps) {
  return <div data-slot="card-title" className={mergeClassNames("leading-none font-semibold", className)} {...props} />;
}

export function CardDescription({ className, ...props }: DivProps) {
  return (
    <div data-slot="card-description" className={mergeClassNames("text-sm text-muted-foreground", className)} {...props} />
  );
}

export function CardContent({ className, ...props }: DivProps) {
  return <div data-slot="card-content" className={mergeClassNames("px-6", className)} {...props} />;
}

export function CardFooter({ className, ...props }: DivProps) {
  return (
    <div data-slot="card-footer" className={mergeClassNames("flex items-center px-6 [.border-t]:pt-6", className)} {...props} />
  );
}
