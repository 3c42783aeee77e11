// Small building blocks shared by the screens: buttons, fields, notices.
import type { ButtonHTMLAttributes, ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import type { LucideIcon } from 'lucide-preact';

type ButtonKind = 'primary' | 'secondary' | 'danger' | 'text' | 'text-danger' | 'icon' | 'icon-danger';

type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & {
  kind?: ButtonKind;
  big?: boolean;
  children?: ComponentChildren;
};

export function Button({ kind = 'secondary', big = false, type = 'button', class: extra, ...rest }: ButtonProps) {
  const classes = ['btn', `btn-${kind}`, big ? 'btn-big' : '', extra ?? ''].filter(Boolean).join(' ');
  return <button type={type} class={classes} {...rest} />;
}

type IconButtonProps = Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'title' | 'aria-label' | 'children'> & {
  label: string;
  icon: LucideIcon;
  danger?: boolean;
};

// A button that shows only an icon: its label is both the tooltip and the
// name assistive technology reads.
export function IconButton({ label, icon: Icon, danger = false, ...rest }: IconButtonProps) {
  return (
    <Button kind={danger ? 'icon-danger' : 'icon'} title={label} aria-label={label} {...rest}>
      <Icon size={18} aria-hidden="true" />
    </Button>
  );
}

// A labelled input; the label is visible unless `hiddenLabel` is set, when it
// is kept for assistive technology only.
interface FieldProps {
  id: string;
  label: string;
  hiddenLabel?: boolean;
  focus?: boolean;
  type?: 'text' | 'email' | 'password';
  autocomplete?: string;
  inputMode?: 'numeric' | 'text';
  placeholder?: string;
  required?: boolean;
  disabled?: boolean;
  class?: string;
  value: string;
  onInput: (event: InputEvent & { currentTarget: HTMLInputElement }) => void;
  onInvalid?: (event: Event & { currentTarget: HTMLInputElement }) => void;
}

export function Field({ id, label, hiddenLabel = false, focus = false, class: extra, type = 'text', ...input }: FieldProps) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (focus) ref.current?.focus();
  }, [focus]);
  return (
    <div class="field">
      <label for={id} class={hiddenLabel ? 'visually-hidden' : 'field-label'}>
        {label}
      </label>
      <input
        id={id}
        ref={ref}
        type={type as 'text'}
        class={['input', extra ?? ''].filter(Boolean).join(' ')}
        {...input}
        onInput={(event) => input.onInput(event as InputEvent & { currentTarget: HTMLInputElement })}
      />
    </div>
  );
}

export function Notice({ tone = 'info', icon, children }: { tone?: 'info' | 'yellow' | 'green'; icon?: ComponentChildren; children: ComponentChildren }) {
  return (
    <div class={`notice notice-${tone}`} role={tone === 'yellow' ? 'alert' : undefined}>
      {icon && <span class="notice-icon">{icon}</span>}
      <div class="notice-text">{children}</div>
    </div>
  );
}

export function ErrorLine({ text }: { text: string }) {
  if (!text) return null;
  return (
    <p class="error" role="alert">
      {text}
    </p>
  );
}
